// Overlapped requests with a time-out and cancellation.
//
// The completion event is manual-reset: after a time-out the request is
// cancelled and then drained with GetOverlappedResult(wait = TRUE), which
// needs the event to stay signalled once the request has ended.
#include "platform/windows/overlapped_io.h"

namespace r5::platform::win {

// The event is made before the device is opened so that a failed open can close it again. It is
// manual-reset and starts unsignalled. *error is written only when error is not null.
std::unique_ptr<overlapped_device> overlapped_device::open(const std::string &path, DWORD *error) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        if (error != nullptr)
            *error = GetLastError();
        return nullptr;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error != nullptr)
            *error = GetLastError();
        CloseHandle(event);
        return nullptr;
    }
    return std::unique_ptr<overlapped_device>(new overlapped_device(h, event));
}

// Ownership of handle passes here even on failure: the handle is closed when no event can be made,
// so the caller must not close it again.
std::unique_ptr<overlapped_device> overlapped_device::adopt(HANDLE handle) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::unique_ptr<overlapped_device>(new overlapped_device(handle, event));
}

overlapped_device::~overlapped_device() {
    CloseHandle(handle_);
    CloseHandle(event_);
}

// Zeroing the record each time clears the previous request's state and its file offsets, then
// binds the shared event. Because every request reuses ov_, only one may be outstanding per
// device.
OVERLAPPED *overlapped_device::fresh() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_;
    return &ov_;
}

// started is TRUE when the call finished at once. Otherwise only ERROR_IO_PENDING leads to a wait.
// For example, with a timeout_ms of 500 and no completion, the wait gives WAIT_TIMEOUT: the
// request is cancelled and drained, and the call returns timeout unless the drain reports success.
// A failed wait gives failed.
io_result overlapped_device::finish(BOOL started, uint32_t timeout_ms, DWORD *done) {
    DWORD moved = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return io_result::failed;
    if (!started) {
        const DWORD w = WaitForSingleObject(event_, timeout_ms);
        if (w != WAIT_OBJECT_0) {
            CancelIo(handle_);
            // Drain: the request has ended once this returns. It may still
            // have completed between the wait and the cancellation.
            if (GetOverlappedResult(handle_, &ov_, &moved, TRUE)) {
                *done = moved;
                return io_result::ok;
            }
            return w == WAIT_TIMEOUT ? io_result::timeout : io_result::failed;
        }
    }
    // This is reached only once the request has ended, so no wait is needed. On failure *done is
    // left unchanged.
    if (!GetOverlappedResult(handle_, &ov_, &moved, FALSE))
        return io_result::failed;
    *done = moved;
    return io_result::ok;
}

io_result overlapped_device::read(void *buf, DWORD len, uint32_t timeout_ms, DWORD *done) {
    // The count argument is null because the count of an overlapped request comes from finish.
    const BOOL started = ReadFile(handle_, buf, len, nullptr, fresh());
    return finish(started, timeout_ms, done);
}

io_result overlapped_device::write(const void *buf, DWORD len, uint32_t timeout_ms, DWORD *done) {
    const BOOL started = WriteFile(handle_, buf, len, nullptr, fresh());
    return finish(started, timeout_ms, done);
}

io_result overlapped_device::control(DWORD code, const void *in, DWORD in_len, void *out, DWORD out_len,
                                     uint32_t timeout_ms, DWORD *done) {
    // The const_cast is there because DeviceIoControl's input parameter is not const.
    const BOOL started =
        DeviceIoControl(handle_, code, const_cast<void *>(in), in_len, out, out_len, nullptr, fresh());
    return finish(started, timeout_ms, done);
}

}  // namespace r5::platform::win

namespace r5::platform::win {

io_result overlapped_device::transact(const void *in, DWORD in_len, void *out, DWORD out_len,
                                      uint32_t timeout_ms, DWORD *done) {
    // The reply must fit in out_len; the rpc_pipe caller checks the byte count it gets back.
    const BOOL started =
        TransactNamedPipe(handle_, const_cast<void *>(in), in_len, out, out_len, nullptr, fresh());
    return finish(started, timeout_ms, done);
}

}  // namespace r5::platform::win
