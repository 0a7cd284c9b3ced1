#include "device/device_winhid_ctrl_io.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "device/hid_frame.h"

namespace r5 {

namespace {
constexpr uint32_t first_pause_ms = 5;
constexpr uint32_t poll_limit_default = 2000;
}  // namespace

// Fetches one chunk as a feature report instead of waiting for an input report. While read_frame
// is polling, each fetch waits no longer than the time left in the frame.
int device_winhid_ctrl_io::read_chunk(uint8_t data[63], size_t *count, bool *first, bool *last) {
    uint8_t report[hid_chunk_report];
    size_t got = 0;
    // A zero time-out means 2000 ms per fetch.
    uint32_t wait = timeout_ms_ != 0 ? timeout_ms_ : poll_limit_default;
    if (polling_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                          std::chrono::steady_clock::now());
        // Once the deadline has passed, the call fails without asking the device.
        if (left.count() <= 0)
            return 1;
        // With 150 ms left and a 2000 ms wait, the fetch waits 150 ms.
        if (static_cast<uint64_t>(left.count()) < wait)
            wait = static_cast<uint32_t>(left.count());
    }
    if (link_.get_feature(report, sizeof(report), &got, wait) != 0 || got < 2)
        return 1;
    // All 63 data bytes are copied whatever the count. Byte 1 holds the count and the first and
    // last flags.
    std::memcpy(data, report + 2, hid_chunk_data);
    *count = report[1] & chunk_count_mask;
    *first = (report[1] & chunk_first) != 0;
    *last = (report[1] & chunk_last) != 0;
    return 0;
}

int device_winhid_ctrl_io::read_frame(uint8_t *buf, size_t cap, size_t *total) {
    using clock = std::chrono::steady_clock;
    const uint32_t limit_ms = timeout_ms_ != 0 ? timeout_ms_ : poll_limit_default;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limit_ms);
    // Clears polling_ on every return, so a later read_chunk outside read_frame is not cut to a
    // stale deadline.
    struct polling_scope {
        bool &flag;
        ~polling_scope() { flag = false; }
    } scope{polling_};
    deadline_ = deadline;
    polling_ = true;
    size_t limit = cap < hid_chunked_frame_max ? cap : hid_chunked_frame_max;
    size_t end = 0;
    size_t k = 0;        // data-carrying reports placed so far
    uint32_t empty = 0;  // empty reports seen so far

    std::this_thread::sleep_for(std::chrono::milliseconds(first_pause_ms));
    for (;;) {
        uint8_t data[hid_chunk_data];
        size_t count = 0;
        bool first = false, last = false;
        if (read_chunk(data, &count, &first, &last) != 0)
            return hid_rx_io;
        // Only reports that carry data take a 63-byte slot, in the order they arrive, and their
        // own first flag is not used. The third data report lands at offset 126 even if empty
        // reports came between.
        if (count > 0) {
            size_t offset = k * hid_chunk_data;
            if (offset + count > limit)
                return hid_rx_truncated;
            std::memcpy(buf + offset, data, count);
            if (offset + count > end)
                end = offset + count;
            ++k;
        }
        // A report flagged last ends the frame even when it carries no data.
        if (last)
            break;
        // After an empty report the pause grows (40, 60, ... ms), but never beyond the time left
        // before the deadline.
        if (count == 0) {
            clock::time_point now = clock::now();
            if (now >= deadline)
                return hid_rx_io;
            auto pause = std::chrono::milliseconds(empty_pause_ms(empty++));
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            std::this_thread::sleep_for(pause < left ? pause : left);
        } else if (clock::now() >= deadline) {
            return hid_rx_io;
        }
    }
    *total = end;
    return 0;
}

}  // namespace r5
