// HID command, raw and reply frames, chunk headers and the per-device
// sequence counter of the HID device classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace r5 {

constexpr size_t hid_frame_header = 23;    // bytes before the command
constexpr size_t hid_whole_frame = 1092;   // frame bytes of a whole-frame report
constexpr size_t hid_whole_report = 1093;  // report id + frame
constexpr size_t hid_whole_command_max = hid_whole_frame - hid_frame_header;  // 1069
constexpr size_t hid_chunked_frame_max = 2048;  // largest chunked frame either way
constexpr size_t hid_chunked_command_max = hid_chunked_frame_max - hid_frame_header;  // 2025
constexpr size_t hid_chunk_report = 65;  // report id, header, 63 data bytes
constexpr size_t hid_chunk_data = 63;
constexpr size_t hid_raw_header = 20;  // block (16), length (2), zero (2)

constexpr uint16_t hid_whole_frame_limit = 1076;    // reply frame length, device_winhid
constexpr uint16_t hid_chunked_frame_limit = 1092;  // device_winhid_hs and ctrl_io

constexpr uint8_t chunk_first = 0x80;
constexpr uint8_t chunk_last = 0x40;
constexpr uint8_t chunk_count_mask = 0x3F;

// Results of receive and receive_raw.
enum hid_receive_result : int {
    hid_rx_ok = 0,
    hid_rx_io = 1,          // read failed or timed out
    hid_rx_no_marker = 2,   // neither byte 0 nor byte 1 is 0xAA
    hid_rx_frame_long = 3,  // frame length over the class limit
    hid_rx_truncated = 4,   // reply runs past the bytes received, or no end within 2048
    hid_rx_no_tag = 5,      // byte 20 is not 0x12
    hid_rx_too_small = 6,   // reply larger than the caller's buffer (or no buffer)
};

// A short text for a receive result, for diagnostics.
const char *hid_receive_text(int result);

// The sequence number of one HID device object's command frames: each send
// advances it (1, 2, ..., 255, then 1 again; 0 is never sent), and a reply
// must carry it (or 0). Each device object has its own, used under the
// command lock.
class hid_sequence {
public:
    // Advances the counter and returns the new number.
    uint8_t next();
    // The latest number (0 before the first send).
    uint8_t current() const { return value_; }

private:
    uint8_t value_ = 0;
};

// Writes the command frame (n + 23 bytes) into out; returns its length, or 0
// when it does not fit cap.
size_t hid_build_command_frame(const uint8_t *cmd, size_t n, uint8_t seq, uint8_t *out, size_t cap);
// Writes the raw frame (block, little-endian length, data) into out; returns
// its length (n + 20), or 0 when it does not fit cap.
size_t hid_build_raw_frame(const uint8_t block[16], const uint8_t *data, size_t n, uint8_t *out, size_t cap);

// The chunk headers of a frame of the given length, in order.
struct chunk_plan {
    size_t offset;
    uint8_t count;
    uint8_t header;
};
size_t hid_plan_chunks(size_t frame_len, chunk_plan *plan, size_t plan_cap);

// Reads one reply frame into buf (capacity cap), sets *got to the frame bytes
// received; 0 or an hid_receive_result.
using hid_frame_reader = std::function<int(uint8_t *buf, size_t cap, size_t *got)>;

// The receive algorithm shared by the HID classes: up to three reads while the
// sequence byte is stale, then the marker, frame-length and tag checks, then
// the reply (bytes 21-22 big-endian, from offset 23) into buf of capacity *len.
int hid_receive_reply(const hid_frame_reader &read, uint8_t expected_seq, uint16_t frame_limit, uint8_t *buf,
                      size_t *len);
// receive_raw: one read, marker and frame-length checks, then frame-length
// bytes from offset 20. A null buf or len skips that output (no copy without
// a capacity).
int hid_receive_raw(const hid_frame_reader &read, uint16_t frame_limit, uint8_t *buf, size_t *len);

}  // namespace r5
