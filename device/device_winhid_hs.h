// HID tokens with any other output report length: frames travel in 63-byte
// chunks, one per 65-byte report (report id, header, data).
#pragma once

#include "device/device_base.h"
#include "device/device_winhid.h"
#include "device/hid_frame.h"
#include "device/hid_link.h"

namespace r5 {

class device_winhid_hs : public device_base {
public:
    explicit device_winhid_hs(const char *path);
    ~device_winhid_hs() override;

    int open() override;
    int close() override;
    // 1 when the command is longer than 2025 bytes, the device is closed or a
    // report write fails.
    int send(const uint8_t *frame, size_t len) override;
    int receive(uint8_t *buf, size_t *len) override;
    int send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) override;
    int receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) override;
    int transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) override;
    int is_hid() const override { return 1; }
    // 1 once the link has failed (the device went away); 0 while it works.
    int probe() override { return link_.broken() ? 1 : 0; }
    const char *class_name() const override { return "device_winhid_hs"; }
    size_t max_command_length() const override { return hid_chunked_command_max; }

    // The sequence number of the latest command frame sent.
    uint8_t last_sequence() const { return sequence_.current(); }

    // Reads a whole chunked frame into buf (capacity cap, at most 2048 used):
    // 0, 1 read failure, 4 no last chunk within 2048 bytes.
    virtual int read_frame(uint8_t *buf, size_t cap, size_t *total);
    // Writes one chunk report of count (<= 63) data bytes: 0 or 1.
    virtual int write_chunk(const uint8_t *data, size_t count, size_t *written, bool first, bool last);
    // Reads one chunk report: data (63 bytes, zero-filled) and its header.
    virtual int read_chunk(uint8_t data[63], size_t *count, bool *first, bool *last);

protected:
    int send_frame(const uint8_t *frame, size_t frame_len);
    hid_link link_;
    hid_sequence sequence_;
};

}  // namespace r5
