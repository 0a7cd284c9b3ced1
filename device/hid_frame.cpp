/*
 * Builds HID command and raw frames, splits a frame into 63-byte chunk headers, and parses reply
 * frames fetched through a caller-supplied reader. A command frame carries the next hid_sequence
 * number, and hid_plan_chunks plans how it is split. Its reply comes back through
 * hid_receive_reply, which reads again while the sequence byte is stale before checking the
 * marker, length and tag. Raw exchanges use hid_build_raw_frame and hid_receive_raw, which have no
 * sequence or tag.
 */
#include "device/hid_frame.h"

#include <array>
#include <cstring>

namespace r5 {

namespace {
constexpr uint8_t reply_marker = 0xAA;
constexpr uint8_t frame_tag = 0x12;
constexpr int stale_reads_max = 3;
}  // namespace

const char *hid_receive_text(int result) {
    switch (result) {
    case hid_rx_ok: return "ok";
    case hid_rx_io: return "read failed or timed out";
    case hid_rx_no_marker: return "no reply marker";
    case hid_rx_frame_long: return "frame length over the limit";
    case hid_rx_truncated: return "reply runs past the bytes received";
    case hid_rx_no_tag: return "no reply tag";
    case hid_rx_too_small: return "reply larger than the buffer";
    default: return "unknown result";
    }
}

uint8_t hid_sequence::next() {
    // Wraps from 255 to 1, never to 0, because a reply whose sequence byte is 0 is accepted for
    // any command. For example 254 goes to 255 and then to 1.
    value_ = value_ == 255 ? 1 : static_cast<uint8_t>(value_ + 1);
    return value_;
}

size_t hid_build_command_frame(const uint8_t *cmd, size_t n, uint8_t seq, uint8_t *out, size_t cap) {
    size_t total = n + hid_frame_header;
    // n above 0xFFFF - 3 is refused because bytes 16-17 carry n + 3 in 16 bits. For example n = 10
    // gives 13, written as 0x0D 0x00.
    if (total > cap || (n > 0 && cmd == nullptr) || n > 0xFFFF - 3)
        return 0;
    // Zeroing first leaves every header byte not set below (2-15 and 18) at 0.
    std::memset(out, 0, total);
    out[0] = 0xFE;
    out[1] = 0x01;
    // Bytes 16-17 hold n + 3 little-endian (tag, two size bytes, command), while bytes 21-22 hold
    // n big-endian. For n = 300 these are 0x2F 0x01 and 0x01 0x2C.
    out[16] = static_cast<uint8_t>((n + 3) & 0xFF);
    out[17] = static_cast<uint8_t>((n + 3) >> 8);
    out[19] = seq;
    out[20] = frame_tag;
    out[21] = static_cast<uint8_t>(n >> 8);
    out[22] = static_cast<uint8_t>(n & 0xFF);
    if (n > 0)
        std::memcpy(out + hid_frame_header, cmd, n);
    return total;
}

size_t hid_build_raw_frame(const uint8_t block[16], const uint8_t *data, size_t n, uint8_t *out, size_t cap) {
    size_t total = n + hid_raw_header;
    // n above 0xFFFF would not fit the 16-bit little-endian length at bytes 16-17. Bytes 18-19
    // stay zero from the memset.
    if (block == nullptr || total > cap || (n > 0 && data == nullptr) || n > 0xFFFF)
        return 0;
    std::memset(out, 0, total);
    std::memcpy(out, block, 16);
    out[16] = static_cast<uint8_t>(n & 0xFF);
    out[17] = static_cast<uint8_t>(n >> 8);
    if (n > 0)
        std::memcpy(out + hid_raw_header, data, n);
    return total;
}

size_t hid_plan_chunks(size_t frame_len, chunk_plan *plan, size_t plan_cap) {
    // Example: frame_len 130 gives q = 2 and r = 4, so three chunks of 63, 63 and 4 bytes. The
    // first header is 63|0x80 and the last is 4|0x40.
    size_t q = frame_len / hid_chunk_data;
    size_t r = frame_len % hid_chunk_data;
    size_t chunks = q + (r > 0 ? 1 : 0);
    // A zero-length frame plans no chunks and returns 0, the same result as a plan that does not
    // fit plan_cap.
    if (chunks > plan_cap)
        return 0;
    for (size_t i = 0; i < q; ++i) {
        uint8_t h = static_cast<uint8_t>(hid_chunk_data);
        if (i == 0)
            h |= chunk_first;
        // With no remainder, the last full chunk carries the last flag. A frame of exactly 63
        // bytes gets the single header 63|0x80|0x40.
        if (i == q - 1 && r == 0)
            h |= chunk_last;
        plan[i] = {i * hid_chunk_data, static_cast<uint8_t>(hid_chunk_data), h};
    }
    if (r > 0) {
        uint8_t h = static_cast<uint8_t>(r) | chunk_last;
        if (q == 0)
            h |= chunk_first;
        plan[q] = {q * hid_chunk_data, static_cast<uint8_t>(r), h};
    }
    return chunks;
}

namespace {

int check_marker_and_length(const uint8_t *frame, size_t got, uint16_t limit) {
    // The marker is accepted in either byte 0 or byte 1. Bytes 2-3 hold the little-endian frame
    // length, which is checked against the class limit.
    if (got < 4 || (frame[0] != reply_marker && frame[1] != reply_marker))
        return hid_rx_no_marker;
    uint16_t frame_len = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
    if (frame_len > limit)
        return hid_rx_frame_long;
    return hid_rx_ok;
}

}  // namespace

int hid_receive_reply(const hid_frame_reader &read, uint8_t expected_seq, uint16_t frame_limit, uint8_t *buf,
                      size_t *len) {
    // len is required even for an empty reply, because it carries the capacity that is checked.
    if (len == nullptr)
        return hid_rx_too_small;
    std::array<uint8_t, hid_chunked_frame_max> frame{};
    size_t got = 0;
    // A frame whose sequence byte is 0, or that is too short to have one, is taken at once. A
    // mismatched sequence is read again, and the third read is kept whatever its sequence.
    for (int reads = 1;; ++reads) {
        int rc = read(frame.data(), frame.size(), &got);
        // A reader failure is passed back as the reader's own code.
        if (rc != 0)
            return rc;
        uint8_t seq = got > 19 ? frame[19] : 0;
        if (seq == 0 || seq == expected_seq || reads >= stale_reads_max)
            break;
    }
    if (int rc = check_marker_and_length(frame.data(), got, frame_limit))
        return rc;
    // A frame shorter than the 23-byte header counts as truncated even when its tag would match.
    if (got < hid_frame_header || frame[20] != frame_tag)
        return got < hid_frame_header ? hid_rx_truncated : hid_rx_no_tag;
    size_t reply_len = static_cast<size_t>(frame[21]) << 8 | frame[22];
    // got is at least 23 here, so got - 23 cannot wrap.
    if (reply_len > got - hid_frame_header)
        return hid_rx_truncated;
    if (reply_len > *len || (reply_len > 0 && buf == nullptr))
        return hid_rx_too_small;
    if (reply_len > 0)
        std::memcpy(buf, frame.data() + hid_frame_header, reply_len);
    *len = reply_len;
    return hid_rx_ok;
}

int hid_receive_raw(const hid_frame_reader &read, uint16_t frame_limit, uint8_t *buf, size_t *len) {
    std::array<uint8_t, hid_chunked_frame_max> frame{};
    size_t got = 0;
    if (int rc = read(frame.data(), frame.size(), &got))
        return rc;
    if (int rc = check_marker_and_length(frame.data(), got, frame_limit))
        return rc;
    // A raw reply takes its data length from the frame-length field itself (bytes 2-3), and its
    // data from offset 20.
    size_t data_len = static_cast<size_t>(frame[2] | (frame[3] << 8));
    if (got < hid_raw_header || data_len > got - hid_raw_header)
        return hid_rx_truncated;
    // With a null buf but a valid len, only the length is reported: there is no capacity check and
    // no copy.
    if (buf != nullptr && len != nullptr) {
        if (data_len > *len)
            return hid_rx_too_small;
        std::memcpy(buf, frame.data() + hid_raw_header, data_len);
    }
    if (len != nullptr)
        *len = data_len;
    return hid_rx_ok;
}

}  // namespace r5
