// The open HID interface of one device object: report writes (each preceded
// by a flush of queued input), report reads and feature reads, with the
// device's time-out. A transfer that fails other than by a time-out (the
// device went away, a restarted token's old link) marks the link broken
// until it is opened again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/hid_port.h"

namespace r5 {

class hid_link {
public:
    // 0, or the platform's error number (never 0) when the path cannot be opened.
    int open(const char *path);
    void close() { port_.reset(); }
    bool is_open() const { return port_ != nullptr; }
    // True once a transfer failed other than by a time-out.
    bool broken() const { return broken_; }

    // Flushes queued input, then writes one report. 0 ok, 1 flush failure,
    // time-out or not open, 2 other transfer failure. A zero time-out becomes 2000.
    int write_report(const uint8_t *report, size_t len, uint32_t *timeout_ms);
    // Reads one input report into a zeroed buf. 0 ok, 1 time-out or not open,
    // 2 other failure. A zero time-out becomes 20000.
    int read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t *timeout_ms);
    // Fetches one feature report with report id 0. 0 ok, 1 failure.
    int get_feature(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms);

private:
    int note(platform::io_result r);

    std::unique_ptr<platform::hid_port> port_;
    bool broken_ = false;
};

}  // namespace r5
