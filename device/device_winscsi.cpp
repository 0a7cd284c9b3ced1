/*
 * Drives disk-class tokens by SCSI pass-through on a platform port. A command goes out as a frame
 * with a tag byte, a 16-bit big-endian length and the payload, written by block_send. The reply
 * comes back the same way through block_receive and is checked against the tag and the bytes that
 * actually came. request wraps run_request to log failures, and run_request reopens the port after
 * a time-out. bulk_transfer compares its padded length against max_transfer_, which
 * query_max_transfer sets, so that query is needed before bulk transfers are allowed.
 */
#include "device/device_winscsi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/log.h"

namespace r5 {

namespace {

// The send and receive blocks differ only in their second byte.
const uint8_t block_send[scsi_cdb_len] = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
const uint8_t block_receive[scsi_cdb_len] = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
const uint8_t block_inquiry[scsi_cdb_len] = {0x12, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
const uint8_t block_max_transfer[scsi_cdb_len] = {0xF9};
const uint8_t block_bulk_read[scsi_cdb_len] = {0xFF, 0x02};

constexpr uint8_t disk_frame_tag = 0x12;

const char *request_text(int r) {
    switch (r) {
    case scsi_ok: return "ok";
    case scsi_timed_out: return "timed out";
    case scsi_io_failed: return "pass-through failed";
    case scsi_bad_status: return "bad SCSI status";
    case scsi_not_open: return "not open";
    default: return "unknown result";
    }
}

const char *receive_text(int r) {
    switch (r) {
    case scsi_rx_ok: return "ok";
    case scsi_rx_io: return "pass-through failed";
    case scsi_rx_no_tag: return "no reply tag";
    case scsi_rx_short: return "four or fewer bytes came back";
    case scsi_rx_truncated: return "payload length beyond the bytes that came back";
    case scsi_rx_too_small: return "no buffer";
    default: return "unknown result";
    }
}
// Bulk data is padded up to a multiple of this many bytes.
constexpr size_t bulk_align = 512;

}  // namespace

device_winscsi::device_winscsi(const char *path) : device_base(path) { timeout_ms_ = scsi_timeout_default; }

device_winscsi::~device_winscsi() { port_.reset(); }

size_t device_winscsi::max_command_length() const {
    // The longest payload that fits both the length field limit and one transfer once the frame
    // header is added.
    return std::min(scsi_payload_max, platform::scsi_data_max - scsi_frame_header);
}

int device_winscsi::open() {
    port_.reset();
    int error = 0;
    port_ = platform::open_scsi(path_, &error);
    if (!port_) {
        R5_LOG(1, "%s: open failed (%d)", path_, error);
        // A failed open whose error code is zero still returns 1, so failure never reads as
        // success.
        return error != 0 ? error : 1;
    }
    port_->disable_media_change();
    return 0;
}

void device_winscsi::reopen_port() {
    port_.reset();
    // No error is reported here. A failed reopen leaves port_ empty, and later requests return not
    // open.
    port_ = platform::open_scsi(path_);  // null when the device is gone: later requests fail
}

int device_winscsi::close() {
    port_.reset();
    return 0;
}

int device_winscsi::request(const uint8_t cdb[12], platform::scsi_direction dir, uint8_t *data, size_t len,
                            size_t *moved) {
    *moved = 0;
    const int rc = run_request(cdb, dir, data, len, moved);
    if (rc != scsi_ok)
        R5_LOG(1, "%s: block %02x: %s", path_, cdb[0], request_text(rc));
    return rc;
}

int device_winscsi::run_request(const uint8_t cdb[12], platform::scsi_direction dir, uint8_t *data,
                                size_t len, size_t *moved) {
    if (!port_)
        return scsi_not_open;
    platform::scsi_result r = port_->run(cdb, scsi_cdb_len, dir, data, len, timeout_ms_);
    if (r.io == platform::io_result::timeout) {
        // The request is abandoned: the port is opened afresh, so that its
        // answer, should it still come, cannot pass for a later request's
        // (disk replies carry no sequence number).
        reopen_port();
        return scsi_timed_out;
    }
    if (r.io != platform::io_result::ok)
        return scsi_io_failed;
    if (r.scsi_status != 0)
        return scsi_bad_status;
    *moved = r.moved < len ? r.moved : len;
    return scsi_ok;
}

int device_winscsi::send(const uint8_t *cmd, size_t n) {
    if (!port_ || n > scsi_payload_max || n + scsi_frame_header > platform::scsi_data_max ||
        (n > 0 && cmd == nullptr)) {
        R5_LOG(1, "%s: command of %zu bytes refused", path_, n);
        return 1;
    }
    R5_LOG_HEX(2, device_trace_command, cmd, n, {});
    std::vector<uint8_t> frame(n + scsi_frame_header);
    frame[0] = disk_frame_tag;
    // The length is big-endian: n = 300 gives 0x01 then 0x2C.
    frame[1] = static_cast<uint8_t>(n >> 8);
    frame[2] = static_cast<uint8_t>(n & 0xFF);
    if (n > 0)
        std::memcpy(frame.data() + scsi_frame_header, cmd, n);
    size_t moved = 0;
    // Every request failure, including a time-out, is reported as 1.
    return request(block_send, platform::scsi_direction::out, frame.data(), frame.size(), &moved) == 0 ? 0
                                                                                                       : 1;
}

int device_winscsi::receive(uint8_t *buf, size_t *len) {
    const int rc = receive_frame(buf, len);
    if (rc != scsi_rx_ok)
        R5_LOG(1, "%s: no reply: %s", path_, receive_text(rc));
    else
        R5_LOG_HEX(2, device_trace_reply, buf, *len, {});
    return rc;
}

int device_winscsi::receive_frame(uint8_t *buf, size_t *len) {
    if (len == nullptr || (*len > 0 && buf == nullptr))
        return scsi_rx_too_small;
    // No payload is longer than its 16-bit length field, nor than one request moves.
    size_t capacity = std::min(*len, std::min(scsi_payload_max, platform::scsi_data_max - scsi_frame_header));
    std::vector<uint8_t> frame(capacity + scsi_frame_header, 0);
    size_t moved = 0;
    if (request(block_receive, platform::scsi_direction::in, frame.data(), frame.size(), &moved) != 0)
        return scsi_rx_io;
    // The frame is zero-filled first, so a transfer that moved nothing fails here and not on the
    // length check.
    if (frame[0] != disk_frame_tag)
        return scsi_rx_no_tag;
    if (moved <= 4)
        return scsi_rx_short;
    size_t payload = static_cast<size_t>(frame[1]) << 8 | frame[2];
    // The payload may not claim more than the bytes moved after the header. If 20 bytes moved, the
    // payload may be at most 20 less the header.
    if (payload > moved - scsi_frame_header)
        return scsi_rx_truncated;
    // moved never exceeds the capacity asked for, so payload <= *len here.
    std::memcpy(buf, frame.data() + scsi_frame_header, payload);
    *len = payload;
    return scsi_rx_ok;
}

int device_winscsi::send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) {
    if (block == nullptr || block_len < scsi_cdb_len || (len > 0 && data == nullptr))
        return 1;
    size_t moved = 0;
    // The request never writes into the data area of a data-out transfer.
    uint8_t *area = const_cast<uint8_t *>(data);
    return request(block, platform::scsi_direction::out, area, len, &moved) == 0 ? 0 : 1;
}

int device_winscsi::receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) {
    if (block == nullptr || block_len < scsi_cdb_len || len == nullptr || (*len > 0 && buf == nullptr))
        return 1;
    size_t moved = 0;
    if (request(block, platform::scsi_direction::in, buf, *len, &moved) != 0)
        return 1;
    *len = moved;
    return 0;
}

int device_winscsi::transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) {
    if (send(frame, len) != 0)
        return 1;
    return receive(reply, reply_len) != 0 ? 2 : 0;
}

// 1 when the request fails, 2 when the first returned byte is zero, and 0 otherwise.
int device_winscsi::probe() {
    uint8_t data[scsi_inquiry_len] = {};
    size_t moved = 0;
    if (request(block_inquiry, platform::scsi_direction::in, data, sizeof(data), &moved) != 0)
        return 1;
    return data[0] != 0 ? 0 : 2;
}

int device_winscsi::query_max_transfer(uint32_t *value) {
    uint8_t data[4] = {};
    size_t len = sizeof(data);
    if (receive_raw(block_max_transfer, scsi_cdb_len, data, &len) != 0)
        return 2;
    // The value is little-endian: bytes 00 00 01 00 give 65536. Bytes that did not come back stay
    // zero.
    uint32_t v = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    max_transfer_ = v;
    if (value != nullptr)
        *value = v;
    return 0;
}

int device_winscsi::control(uint8_t parameter) {
    // The parameter goes in the second byte of the block, and no data is sent.
    uint8_t block[scsi_cdb_len] = {0xFB, parameter};
    return send_raw(block, scsi_cdb_len, nullptr, 0);
}

int device_winscsi::bulk_transfer(uint32_t arg, uint8_t value, const uint8_t *data, size_t len,
                                  uint8_t *reply, size_t *reply_len) {
    if (len > scsi_bulk_max || (len > 0 && (data == nullptr || reply == nullptr)) || reply_len == nullptr)
        return 1;
    // The length is rounded up to 512: 700 gives 1024, and 0 stays 0.
    size_t padded = (len + bulk_align - 1) / bulk_align * bulk_align;
    if (padded > max_transfer_)
        return 1;
    std::vector<uint8_t> area(scsi_bulk_max, 0);
    if (len > 0)
        std::memcpy(area.data(), data, len);
    // arg goes in bytes 3 to 6 low byte first, and the unpadded length goes in bytes 7 and 8 low
    // byte first.
    uint8_t block[scsi_cdb_len] = {0xFF,
                                   0x01,
                                   value,
                                   static_cast<uint8_t>(arg),
                                   static_cast<uint8_t>(arg >> 8),
                                   static_cast<uint8_t>(arg >> 16),
                                   static_cast<uint8_t>(arg >> 24),
                                   static_cast<uint8_t>(len),
                                   static_cast<uint8_t>(len >> 8)};
    if (send_raw(block, scsi_cdb_len, area.data(), padded) != 0)
        return 1;
    // The reply is read into the same area, up to the padded length. The caller receives its first
    // len bytes, whatever the read moved.
    size_t got = padded;
    if (receive_raw(block_bulk_read, scsi_cdb_len, area.data(), &got) != 0)
        return 2;
    if (len > 0)
        std::memcpy(reply, area.data(), len);
    *reply_len = len;
    return 0;
}

}  // namespace r5
