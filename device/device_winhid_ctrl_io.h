// HID tokens with 65-byte output reports whose replies are polled through
// 65-byte feature reports: every token whose interface answers only by
// feature reports, and in the plugin host's build every token with 65-byte
// output reports. Polling ends at the device's time-out, so a token that
// never answers cannot hold the caller.
#pragma once

#include <chrono>

#include "device/device_winhid_hs.h"

namespace r5 {

class device_winhid_ctrl_io : public device_winhid_hs {
public:
    explicit device_winhid_ctrl_io(const char *path) : device_winhid_hs(path) {}

    int read_frame(uint8_t *buf, size_t cap, size_t *total) override;
    int read_chunk(uint8_t data[63], size_t *count, bool *first, bool *last) override;
    const char *class_name() const override { return "device_winhid_ctrl_io"; }

    // Pause after the k-th empty feature report (k from 0): 40, 60, ... 200,
    // then 20, and the cycle of ten again.
    static uint32_t empty_pause_ms(uint32_t k) { return 20 * (((k + 1) % 10) + 1); }

private:
    // End of the current frame's polling; each fetch waits no longer.
    std::chrono::steady_clock::time_point deadline_{};
    bool polling_ = false;
};

}  // namespace r5
