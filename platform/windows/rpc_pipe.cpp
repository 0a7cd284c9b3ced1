// The I/O service's named pipe: connect (waiting while every instance is
// busy), message mode, one transaction bounded by a time-out.
#include "platform/windows/rpc_pipe.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/windows/overlapped_io.h"
#include "platform/windows/wide_text.h"

namespace r5::platform::winpipe {

using call_result = service_call_result;

namespace {

bool is_absent(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Connects to a free instance of the pipe, waiting while all are busy.
call_result connect_pipe(const std::wstring &name, HANDLE *out) {
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *out = h;
            return call_result::ok;
        }
        DWORD err = GetLastError();
        if (is_absent(err))
            return call_result::absent;
        if (err != ERROR_PIPE_BUSY)
            return call_result::failed;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= service_busy_wait_ms)
            return call_result::busy;
        if (!WaitNamedPipeW(name.c_str(), service_busy_wait_ms - elapsed)) {
            err = GetLastError();
            if (is_absent(err))
                return call_result::absent;
            if (err == ERROR_SEM_TIMEOUT)
                return call_result::busy;
            return call_result::failed;
        }
    }
}

}  // namespace

std::string pipe_name() {
    const char *env = std::getenv("R5_IOSVR_PIPE");
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(default_pipe_name);
}

call_result call(uint8_t *msg, size_t size) {
    if (msg == nullptr || size == 0 || size > 0x7FFFFFFF)
        return call_result::failed;
    const std::wstring name = windows::utf8_to_wide(pipe_name());
    if (name.empty())
        return call_result::absent;
    HANDLE h = INVALID_HANDLE_VALUE;
    const call_result connected = connect_pipe(name, &h);
    if (connected != call_result::ok)
        return connected;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        CloseHandle(h);
        return call_result::failed;
    }
    std::unique_ptr<win::overlapped_device> pipe = win::overlapped_device::adopt(h);
    if (!pipe)
        return call_result::failed;
    // The reply goes to a buffer of its own: a short reply must not leave
    // request bytes where the caller would read reply fields.
    std::vector<uint8_t> reply(size, 0);
    DWORD got = 0;
    const DWORD len = static_cast<DWORD>(size);
    // A reply longer than the request fails with ERROR_MORE_DATA.
    if (pipe->transact(msg, len, reply.data(), len, service_reply_wait_ms, &got) != io_result::ok ||
        got != len)
        return call_result::failed;
    std::memcpy(msg, reply.data(), size);
    return call_result::ok;
}

}  // namespace r5::platform::winpipe
