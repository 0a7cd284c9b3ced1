// Reply frames of the HID classes: the sequence, marker, frame-length, tag
// and reply-length checks of hid_receive_reply and hid_receive_raw, fed with
// up to three frames as the device would deliver them.
//
// Input: mode (1), expected sequence (1), caller capacity (2), then frames,
// each a 16-bit length and its bytes.
#include <cstring>
#include <vector>

#include "device/hid_frame.h"
#include "fuzz_input.h"

namespace {

const uint16_t frame_limits[] = {r5::hid_whole_frame_limit, r5::hid_chunked_frame_limit};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    r5::fuzz::input in(data, size);
    uint8_t mode = in.u8();
    uint8_t expected_seq = in.u8();
    size_t capacity = in.u16() % 4096;
    std::vector<std::vector<uint8_t>> frames;
    while (in.left() > 0 && frames.size() < 4)
        frames.push_back(in.sized());

    size_t next = 0;
    size_t reads = 0;
    r5::hid_frame_reader reader = [&](uint8_t *buf, size_t cap, size_t *got) -> int {
        ++reads;
        if (next >= frames.size())
            return r5::hid_rx_io;
        const std::vector<uint8_t> &f = frames[next++];
        size_t n = f.size() < cap ? f.size() : cap;
        std::memset(buf, 0, cap);
        if (n > 0)
            std::memcpy(buf, f.data(), n);
        *got = n;
        return r5::hid_rx_ok;
    };

    uint16_t limit = frame_limits[mode & 1];
    // The caller's buffer has exactly the capacity it claims, so any copy
    // past it is caught by the address checker.
    std::vector<uint8_t> out(capacity);
    uint8_t *buf = capacity > 0 ? out.data() : nullptr;
    size_t len = capacity;
    if (mode & 2) {
        int rc = r5::hid_receive_raw(reader, limit, (mode & 4) ? nullptr : buf, &len);
        R5_FUZZ_CHECK(reads == 1);
        r5::fuzz::trace("raw: result %d, length %zu", rc, len);
        if (rc == r5::hid_rx_ok && buf != nullptr && !(mode & 4))
            R5_FUZZ_CHECK(len <= capacity);
    } else {
        int rc = r5::hid_receive_reply(reader, expected_seq, limit, buf, &len);
        R5_FUZZ_CHECK(reads >= 1 && reads <= 3);
        r5::fuzz::trace("reply: result %d after %zu reads, length %zu", rc, reads, len);
        if (rc == r5::hid_rx_ok) {
            R5_FUZZ_CHECK(len <= capacity);
            const std::vector<uint8_t> &f = frames[next - 1];
            R5_FUZZ_CHECK(len + r5::hid_frame_header <= f.size());
            R5_FUZZ_CHECK(len == 0 || std::memcmp(out.data(), f.data() + r5::hid_frame_header, len) == 0);
        } else {
            R5_FUZZ_CHECK(len == capacity);
        }
    }
    return 0;
}
