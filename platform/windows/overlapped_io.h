// A device handle opened for overlapped I/O, with one request at a time
// bounded by a time-out. A request that does not complete in time is
// cancelled and drained before the call returns, so that nothing stays
// pending on the handle or on the caller's buffer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hid_port.h"  // io_result

namespace r5::platform::win {

class overlapped_device {
public:
    // Opens path for reading and writing, shared, existing devices only.
    // Null on failure, with *error set to the system's error code.
    static std::unique_ptr<overlapped_device> open(const std::string &path, DWORD *error);
    // Takes over a handle opened with FILE_FLAG_OVERLAPPED; null (and the
    // handle closed) when no event can be made for it.
    static std::unique_ptr<overlapped_device> adopt(HANDLE handle);
    ~overlapped_device();
    overlapped_device(const overlapped_device &) = delete;
    overlapped_device &operator=(const overlapped_device &) = delete;

    HANDLE handle() const { return handle_; }

    // Each runs one request and waits up to timeout_ms (0xFFFFFFFF: no
    // limit). *done receives the bytes moved (or returned) on success.
    io_result read(void *buf, DWORD len, uint32_t timeout_ms, DWORD *done);
    io_result write(const void *buf, DWORD len, uint32_t timeout_ms, DWORD *done);
    io_result control(DWORD code, const void *in, DWORD in_len, void *out, DWORD out_len, uint32_t timeout_ms,
                      DWORD *done);
    // One message out and one in on a message-mode pipe (TransactNamedPipe).
    io_result transact(const void *in, DWORD in_len, void *out, DWORD out_len, uint32_t timeout_ms,
                       DWORD *done);

private:
    overlapped_device(HANDLE handle, HANDLE event) : handle_(handle), event_(event) {}
    OVERLAPPED *fresh();
    io_result finish(BOOL started, uint32_t timeout_ms, DWORD *done);

    HANDLE handle_;
    HANDLE event_;  // manual-reset; each request resets it as it starts
    OVERLAPPED ov_{};
};

}  // namespace r5::platform::win
