// One exchange with the I/O service (request message out, reply of the same
// size back), carried by the back ends in effect
// (platform/backend_registry.h): by default the service's socket on Linux
// (platform/io_service_socket.h) and its named pipe on Windows
// (platform/windows/rpc_pipe.h), or an in-process service a test installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/device_backend.h"

namespace r5::rpc {

constexpr uint32_t busy_wait_ms = platform::service_busy_wait_ms;    // waiting for a service that is busy
constexpr uint32_t reply_wait_ms = platform::service_reply_wait_ms;  // waiting for the reply of one request

using call_result = platform::service_call_result;

// Sends msg (size bytes) and replaces it with the reply. On anything but ok
// the contents of msg are unspecified and must not be read as a reply.
call_result call(uint8_t *msg, size_t size);

}  // namespace r5::rpc
