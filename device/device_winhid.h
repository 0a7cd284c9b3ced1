// HID tokens whose output report is 1093 bytes: one report carries a whole
// command frame, and every input report carries a whole reply frame.
#pragma once

#include "device/device_base.h"
#include "device/hid_frame.h"
#include "device/hid_link.h"

namespace r5 {

#ifdef R5_HOST_BUILD
constexpr uint32_t hid_timeout_default = 2000;
#else
constexpr uint32_t hid_timeout_default = 30000;
#endif

class device_winhid : public device_base {
public:
    explicit device_winhid(const char *path);
    ~device_winhid() override;

    int open() override;
    int close() override;
    // 1 when the command is longer than 1069 bytes, the device is closed or
    // the write fails.
    int send(const uint8_t *frame, size_t len) override;
    int receive(uint8_t *buf, size_t *len) override;
    int send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) override;
    int receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) override;
    int transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) override;
    int is_hid() const override { return 1; }
    // 1 once the link has failed (the device went away); 0 while it works.
    int probe() override { return link_.broken() ? 1 : 0; }
    const char *class_name() const override { return "device_winhid"; }
    size_t max_command_length() const override { return hid_whole_command_max; }

    // The sequence number of the latest command frame sent.
    uint8_t last_sequence() const { return sequence_.current(); }

private:
    int write_frame(const uint8_t *frame, size_t frame_len);
    int read_frame(uint8_t *buf, size_t cap, size_t *got);

    hid_link link_;
    hid_sequence sequence_;
};

}  // namespace r5
