/*
 * Drives HID tokens that carry frames in 63-byte chunks. send builds a framed command with the
 * next sequence number, and send_frame splits it with hid_plan_chunks and writes one report per
 * chunk. In each report byte 1 holds the data count and the first and last flags, and the data
 * starts at byte 2. receive gathers chunks through read_frame until one is flagged last, then lets
 * hid_receive_reply check the reply against the current sequence number. read_frame, write_chunk
 * and read_chunk are virtual, so device_winhid_ctrl_io can change how replies are fetched while
 * keeping this sending path.
 */
#include "device/device_winhid_hs.h"

#include <cstring>

#include "device/hid_frame.h"
#include "platform/log.h"

namespace r5 {

namespace {
// One plan entry for each full chunk of the largest frame, plus one for a remainder: 2048 / 63 =
// 32, plus 1 gives 33.
constexpr size_t chunk_plan_max = hid_chunked_frame_max / hid_chunk_data + 1;
}

device_winhid_hs::device_winhid_hs(const char *path) : device_base(path) {
    timeout_ms_ = hid_timeout_default;
}

device_winhid_hs::~device_winhid_hs() { link_.close(); }

int device_winhid_hs::open() {
    link_.close();
    const int rc = link_.open(path_);
    if (rc != 0)
        R5_LOG(1, "%s: open failed (%d)", path_, rc);
    return rc;
}

int device_winhid_hs::close() {
    link_.close();
    return 0;
}

int device_winhid_hs::write_chunk(const uint8_t *data, size_t count, size_t *written, bool first, bool last) {
    // Refused before anything is written, since the data area of one report holds 63 bytes.
    if (count > hid_chunk_data)
        return 1;
    // Byte 0 stays zero, and data bytes past count go out as zeros.
    uint8_t report[hid_chunk_report] = {};
    report[1] = static_cast<uint8_t>(count) | (first ? chunk_first : 0) | (last ? chunk_last : 0);
    if (count > 0)
        std::memcpy(report + 2, data, count);
    // *written is set only after the report has gone out.
    if (link_.write_report(report, sizeof(report), &timeout_ms_) != 0)
        return 1;
    if (written != nullptr)
        *written = count;
    return 0;
}

int device_winhid_hs::read_chunk(uint8_t data[63], size_t *count, bool *first, bool *last) {
    uint8_t report[hid_chunk_report];
    size_t got = 0;
    // Fewer than 2 bytes means no header byte came, so there is nothing to decode.
    if (link_.read_report(report, sizeof(report), &got, &timeout_ms_) != 0 || got < 2)
        return 1;
    std::memcpy(data, report + 2, hid_chunk_data);
    *count = report[1] & chunk_count_mask;
    *first = (report[1] & chunk_first) != 0;
    *last = (report[1] & chunk_last) != 0;
    return 0;
}

int device_winhid_hs::read_frame(uint8_t *buf, size_t cap, size_t *total) {
    size_t limit = cap < hid_chunked_frame_max ? cap : hid_chunked_frame_max;
    size_t end = 0;
    for (size_t k = 0;; ++k) {
        // The k-th chunk goes to offset k × 63, whether or not earlier chunks were full. Unlike
        // the polled subclass, a chunk without data still uses up its slot here.
        size_t offset = k * hid_chunk_data;
        // This stops a token that never sends a last flag. With limit 2048, chunk 32 starts at
        // 2016 and is read, but chunk 33 would start at 2079 and gives truncated.
        if (offset >= limit)
            return hid_rx_truncated;
        uint8_t data[hid_chunk_data];
        size_t count = 0;
        bool first = false, last = false;
        if (read_chunk(data, &count, &first, &last) != 0)
            return hid_rx_io;
        if (offset + count > limit)
            return hid_rx_truncated;
        std::memcpy(buf + offset, data, count);
        // end is the furthest byte written, and that becomes the frame length.
        if (offset + count > end)
            end = offset + count;
        if (last)
            break;
    }
    *total = end;
    return 0;
}

int device_winhid_hs::send_frame(const uint8_t *frame, size_t frame_len) {
    chunk_plan plan[chunk_plan_max];
    size_t chunks = hid_plan_chunks(frame_len, plan, chunk_plan_max);
    if (chunks == 0)
        return 1;
    for (size_t i = 0; i < chunks; ++i) {
        size_t written = 0;
        // The first and last flags come from the plan, so the token sees exactly the chunk
        // boundaries that hid_plan_chunks chose.
        bool first = (plan[i].header & chunk_first) != 0;
        bool last = (plan[i].header & chunk_last) != 0;
        // A failed report stops the frame partway, and the chunks already written are not taken
        // back.
        if (write_chunk(frame + plan[i].offset, plan[i].count, &written, first, last) != 0)
            return 1;
    }
    return 0;
}

int device_winhid_hs::send(const uint8_t *cmd, size_t n) {
    // Commands longer than the chunked maximum, a closed link, or a missing buffer for a non-empty
    // command are refused before a sequence number is taken.
    if (!link_.is_open() || n > hid_chunked_command_max || (n > 0 && cmd == nullptr)) {
        R5_LOG(1, "%s: command of %zu bytes refused (%s)", path_, n,
               link_.is_open() ? "too long" : "not open");
        return 1;
    }
    R5_LOG_HEX(2, device_trace_command, cmd, n, {});
    uint8_t frame[hid_chunked_frame_max];
    size_t len = hid_build_command_frame(cmd, n, sequence_.next(), frame, sizeof(frame));
    if (len == 0)
        return 1;
    const int rc = send_frame(frame, len);
    if (rc != 0)
        R5_LOG(1, "%s: writing the command's reports failed", path_);
    return rc;
}

int device_winhid_hs::receive(uint8_t *buf, size_t *len) {
    auto reader = [this](uint8_t *b, size_t cap, size_t *got) { return read_frame(b, cap, got); };
    // The reply must carry the sequence number of the latest command sent, so calls must alternate
    // send and receive.
    const int rc = hid_receive_reply(reader, sequence_.current(), hid_chunked_frame_limit, buf, len);
    if (rc != hid_rx_ok)
        R5_LOG(1, "%s: no reply: %s", path_, hid_receive_text(rc));
    else
        R5_LOG_HEX(2, device_trace_reply, buf, *len, {});
    return rc;
}

int device_winhid_hs::send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) {
    // Raw frames are built from a 16-byte block; a shorter block is refused.
    if (!link_.is_open() || block == nullptr || block_len < 16)
        return 1;
    uint8_t frame[hid_chunked_frame_max];
    size_t frame_len = hid_build_raw_frame(block, data, len, frame, sizeof(frame));
    if (frame_len == 0)
        return 1;
    return send_frame(frame, frame_len);
}

// The block and its length are not used; the reply frame is read without a sequence check.
int device_winhid_hs::receive_raw(const uint8_t *, size_t, uint8_t *buf, size_t *len) {
    auto reader = [this](uint8_t *b, size_t cap, size_t *got) { return read_frame(b, cap, got); };
    return hid_receive_raw(reader, hid_chunked_frame_limit, buf, len);
}

// 1 when the send fails, 2 when the receive fails, 0 otherwise.
int device_winhid_hs::transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) {
    if (send(frame, len) != 0)
        return 1;
    return receive(reply, reply_len) != 0 ? 2 : 0;
}

}  // namespace r5
