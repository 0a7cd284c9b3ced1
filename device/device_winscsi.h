// Disk-class tokens driven by SCSI pass-through: command frames go out as the
// data of a vendor write-type block, replies come back through a read-type
// block. Also INQUIRY presence checks, the maximum-transfer query, a
// one-byte control block and a 512-byte-aligned bulk exchange.
#pragma once

#include <memory>

#include "device/device_base.h"
#include "platform/scsi_port.h"

namespace r5 {

// Wait for one pass-through request, in ms. Long enough for a token (or its
// stand-in) that stores its state durably before it answers: a wait that
// gives up early makes the caller resend a command the token has already
// carried out.
constexpr uint32_t scsi_timeout_default = 2000;
constexpr size_t scsi_bulk_max = 32768;      // largest bulk exchange, bytes
constexpr size_t scsi_frame_header = 3;      // 0x12, payload length (2, big-endian)
constexpr size_t scsi_payload_max = 0xFFFF;  // the frame's length field
constexpr size_t scsi_cdb_len = 12;
constexpr size_t scsi_inquiry_len = 128;

// Results of one pass-through request.
enum scsi_request_result : int {
    scsi_ok = 0,
    scsi_timed_out = 1,
    scsi_io_failed = 2,
    scsi_bad_status = 3,
    scsi_not_open = 5,
};

// Results of receive.
enum scsi_receive_result : int {
    scsi_rx_ok = 0,
    scsi_rx_io = 1,         // pass-through failed
    scsi_rx_no_tag = 2,     // byte 0 is not 0x12
    scsi_rx_short = 3,      // four or fewer bytes came back
    scsi_rx_truncated = 4,  // payload length beyond the bytes that came back
    scsi_rx_too_small = 5,  // no buffer or length given
};

class device_winscsi : public device_base {
public:
    explicit device_winscsi(const char *path);
    ~device_winscsi() override;

    int open() override;
    int close() override;
    int send(const uint8_t *frame, size_t len) override;
    // *len is the capacity on entry; the request asks the token for no more
    // than *len + 3 bytes, so a longer payload is refused (4).
    int receive(uint8_t *buf, size_t *len) override;
    int send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) override;
    int receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) override;
    int transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) override;
    int is_hid() const override { return 0; }
    int probe() override;
    int query_max_transfer(uint32_t *value) override;
    int control(uint8_t parameter) override;
    // 1 also when len is over 32768, over max_transfer once rounded up to
    // 512, or the reply buffer or its length is missing.
    int bulk_transfer(uint32_t arg, uint8_t value, const uint8_t *data, size_t len, uint8_t *reply,
                      size_t *reply_len) override;
    const char *class_name() const override { return "device_winscsi"; }
    size_t max_command_length() const override;

    uint32_t max_transfer() const { return max_transfer_; }

    // One pass-through request with a 12-byte block; *moved receives the data
    // bytes moved. 0 or an scsi_request_result. A request that times out is
    // abandoned with the port it went through (the port is opened again).
    int request(const uint8_t cdb[12], platform::scsi_direction dir, uint8_t *data, size_t len,
                size_t *moved);

private:
    void reopen_port();
    int run_request(const uint8_t cdb[12], platform::scsi_direction dir, uint8_t *data, size_t len,
                    size_t *moved);
    int receive_frame(uint8_t *buf, size_t *len);

    std::unique_ptr<platform::scsi_port> port_;
    uint32_t max_transfer_ = 0;
};

}  // namespace r5
