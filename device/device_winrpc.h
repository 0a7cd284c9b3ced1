// Disk-class tokens reached through the I/O service, for processes that may
// not open devices themselves: every device operation is one exchange of a
// fixed-size message with the service.
#pragma once

#include <cstdint>

#include "device/device_base.h"
#include "device/device_manager.h"

namespace r5 {

// Results of device_winrpc besides the service's own (passed through as
// they come): 1 the exchange failed or the command was refused before it
// was sent; 4 a reply length beyond the caller's buffer or the message.
constexpr int winrpc_failed = 1;
constexpr int winrpc_reply_too_long = 4;

class device_winrpc : public device_base {
public:
    explicit device_winrpc(const char *path);
    ~device_winrpc() override;

    int open() override;
    int close() override;
    int send(const uint8_t *frame, size_t len) override;
    int receive(uint8_t *buf, size_t *len) override;
    int send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) override;
    int receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) override;
    int transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) override;
    int is_hid() const override { return 0; }
    int probe() override;
    int lock(uint32_t ms) override;
    int unlock() override;
    const char *class_name() const override { return "device_winrpc"; }
    size_t max_command_length() const override;

    // The service's handle for the device, 0xFFFFFFFF while closed.
    uint32_t service_handle() const { return handle_; }

private:
    uint32_t handle_ = 0xFFFFFFFFu;
    device_mutex_locker rpc_lock_;
};

// Asks the service for the paths of the disk interfaces whose path contains
// the match text (at most rpc::match_max bytes; a longer text lists nothing).
// At most 8 paths; an entry that is empty or not NUL-terminated within its
// 256 bytes is skipped.
class winrpc_discover : public device_discover {
public:
    size_t enumerate(const char *filter, std::vector<std::string> &out) override;

protected:
    device_base *make_device(const std::string &path) override;
};

}  // namespace r5
