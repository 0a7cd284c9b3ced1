// One exchange with the I/O service (request message out, reply of the same
// size back). On Linux the back ends in effect carry it
// (platform/backend_registry.h): the service's socket by default
// (platform/io_service_socket.h), or an in-process service a test installs.
// On Windows it travels over the service's named pipe with CallNamedPipeW
// (platform/windows/rpc_pipe.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/device_backend.h"

namespace r5::rpc {

constexpr uint32_t busy_wait_ms = platform::service_busy_wait_ms;    // waiting for a service that is busy
constexpr uint32_t reply_wait_ms = platform::service_reply_wait_ms;  // waiting for the reply of one request

#ifdef _WIN32
constexpr char default_pipe_name[] = "\\\\.\\pipe\\QuibexIOSvr";

// $R5_IOSVR_PIPE (UTF-8), or the default pipe name.
std::string pipe_name();
#endif

using call_result = platform::service_call_result;

// Sends msg (size bytes) and replaces it with the reply. On anything but ok
// the contents of msg are unspecified and must not be read as a reply.
call_result call(uint8_t *msg, size_t size);

}  // namespace r5::rpc
