/*
 * Drives HID tokens whose one output report holds a whole command frame. send builds the frame
 * around the command with the next sequence number and writes it as a single report. receive gives
 * read_frame to hid_receive_reply, which checks the reply against the sequence number the last
 * send used, so a receive must follow the send it answers. Byte 0 of each report is left zero on
 * writes and dropped on reads. transmit returns 1 when the send fails and 2 when the receive
 * fails.
 */
#include "device/device_winhid.h"

#include <cstring>

#include "device/hid_frame.h"
#include "platform/log.h"

namespace r5 {

device_winhid::device_winhid(const char *path) : device_base(path) { timeout_ms_ = hid_timeout_default; }

device_winhid::~device_winhid() { link_.close(); }

int device_winhid::open() {
    // Any earlier link is closed first, so open can be called again on a device that is already
    // open.
    link_.close();
    const int rc = link_.open(path_);
    if (rc != 0)
        R5_LOG(1, "%s: open failed (%d)", path_, rc);
    return rc;
}

int device_winhid::close() {
    link_.close();
    return 0;
}

int device_winhid::write_frame(const uint8_t *frame, size_t frame_len) {
    // The whole zero-filled report is always written, whatever frame_len is. The frame starts at
    // byte 1, so frame_len must be at most the report size less one.
    uint8_t report[hid_whole_report] = {};
    std::memcpy(report + 1, frame, frame_len);
    return link_.write_report(report, sizeof(report), &timeout_ms_) == 0 ? 0 : 1;
}

int device_winhid::read_frame(uint8_t *buf, size_t cap, size_t *got) {
    uint8_t report[hid_whole_report];
    size_t n = 0;
    // A read that returns nothing counts as a failure. A read that returns only byte 0 gives an
    // empty frame.
    if (link_.read_report(report, sizeof(report), &n, &timeout_ms_) != 0 || n < 1)
        return hid_rx_io;
    // The frame is cut to the caller's capacity without an error: a 1093-byte report read with cap
    // 500 yields 500 bytes.
    size_t frame_len = n - 1 < cap ? n - 1 : cap;
    std::memcpy(buf, report + 1, frame_len);
    *got = frame_len;
    return 0;
}

int device_winhid::send(const uint8_t *cmd, size_t n) {
    if (!link_.is_open() || n > hid_whole_command_max || (n > 0 && cmd == nullptr)) {
        R5_LOG(1, "%s: command of %zu bytes refused (%s)", path_, n,
               link_.is_open() ? "too long" : "not open");
        return 1;
    }
    R5_LOG_HEX(2, device_trace_command, cmd, n, {});
    uint8_t frame[hid_whole_frame];
    size_t len = hid_build_command_frame(cmd, n, sequence_.next(), frame, sizeof(frame));
    if (len == 0)
        return 1;
    const int rc = write_frame(frame, len);
    if (rc != 0)
        R5_LOG(1, "%s: writing the command's report failed", path_);
    return rc;
}

int device_winhid::receive(uint8_t *buf, size_t *len) {
    auto reader = [this](uint8_t *b, size_t cap, size_t *got) { return read_frame(b, cap, got); };
    const int rc = hid_receive_reply(reader, sequence_.current(), hid_whole_frame_limit, buf, len);
    if (rc != hid_rx_ok)
        R5_LOG(1, "%s: no reply: %s", path_, hid_receive_text(rc));
    else
        R5_LOG_HEX(2, device_trace_reply, buf, *len, {});
    return rc;
}

int device_winhid::send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) {
    if (!link_.is_open() || block == nullptr || block_len < 16)
        return 1;
    uint8_t frame[hid_whole_frame];
    size_t frame_len = hid_build_raw_frame(block, data, len, frame, sizeof(frame));
    if (frame_len == 0)
        return 1;
    return write_frame(frame, frame_len);
}

// The block and its length are not used. The raw reply is read without any sequence number being
// checked.
int device_winhid::receive_raw(const uint8_t *, size_t, uint8_t *buf, size_t *len) {
    auto reader = [this](uint8_t *b, size_t cap, size_t *got) { return read_frame(b, cap, got); };
    return hid_receive_raw(reader, hid_whole_frame_limit, buf, len);
}

int device_winhid::transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) {
    if (send(frame, len) != 0)
        return 1;
    return receive(reply, reply_len) != 0 ? 2 : 0;
}

}  // namespace r5
