// The abstract token device: one object per device interface path, made by
// the device manager's refresh and owned by its list. The command layer
// sends command frames and receives reply frames through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "device/device_locker.h"

namespace r5 {

enum device_state : int32_t {
    device_present = 0,  // its path was in the latest enumeration
    device_added = 1,    // made by the latest refresh
    device_gone = 2,     // path missing, or lost after a failed exchange
    device_new = 3,      // constructed, not yet seen by a refresh
};

constexpr size_t device_path_max = 256;    // path and id buffers, NUL included
constexpr size_t device_reply_max = 2048;  // largest reply frame a receive fills

// Labels of the transport's level-2 dumps (platform/log.h): each command as
// it is sent (its secret bytes are masked by the command layer's hook) and
// each reply as it is received.
constexpr char device_trace_command[] = "command";
constexpr char device_trace_reply[] = "reply";

// Pause between sending a command frame and reading its reply until the
// token's hardware version says otherwise.
constexpr uint32_t post_send_delay_default = 4;

// Identity text of a path: Base64 of the SHA-1 of its bytes (28 characters).
std::string device_identity(const char *path);

class device_base {
public:
    explicit device_base(const char *path);
    virtual ~device_base();

    device_base(const device_base &) = delete;
    device_base &operator=(const device_base &) = delete;

    virtual int open();
    virtual int close();
    // Sends one command frame (the encoded command).
    virtual int send(const uint8_t *frame, size_t len);
    // Receives one reply; *len is the capacity on entry, the reply length out.
    virtual int receive(uint8_t *buf, size_t *len);
    // Sends data under a caller-made 16-byte command block.
    virtual int send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len);
    // Receives data under a caller-made 16-byte command block.
    virtual int receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len);
    // send then receive: 0, 1 send failed, 2 receive failed.
    virtual int transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len);
    virtual int set_timeout(uint32_t ms);
    virtual const char *get_path() const;
    virtual const char *get_id() const;
    virtual void set_id(const char *id);
    virtual void set_state(int32_t state);
    virtual int32_t get_state() const;
    virtual int is_hid() const;
    // 0 while the token is still attached.
    virtual int probe();
    // Per-device named mutex, named "Global\" + get_id().
    virtual int lock(uint32_t ms);
    virtual int unlock();
    // Disk class only; the others do nothing and return 0.
    virtual int query_max_transfer(uint32_t *value);
    virtual int control(uint8_t parameter);
    virtual int bulk_transfer(uint32_t arg, uint8_t value, const uint8_t *data, size_t len, uint8_t *reply,
                              size_t *reply_len);

    // The class's own name, for tests and tracing ("device_winhid", ...).
    virtual const char *class_name() const { return "device_base"; }

    // Longest encoded command one send carries (0: the class sends none).
    virtual size_t max_command_length() const { return 0; }

    uint32_t timeout() const { return timeout_ms_; }

    // Per-device exchange state: the pause between sending a command and
    // reading its reply, learnt from this token's own hardware version.
    uint32_t post_send_delay() const { return post_send_delay_ms_; }
    void set_post_send_delay(uint32_t ms) { post_send_delay_ms_ = ms; }

    // A number no other device object of the process has had: a handle
    // that kept this object's address can tell it from a later object
    // made at the same address.
    uint64_t instance() const { return instance_; }

protected:
    device_mutex_locker lock_;
    char path_[device_path_max] = {};
    char id_[device_path_max] = {};
    uint32_t timeout_ms_ = 0;
    int32_t state_ = device_new;

private:
    uint32_t post_send_delay_ms_ = post_send_delay_default;
    uint64_t instance_;
};

}  // namespace r5
