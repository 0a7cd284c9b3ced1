// The I/O service's named pipe on Windows: one request and one reply
// message, as CallNamedPipeW makes it (wait up to service_busy_wait_ms for a
// free instance, connect, message mode, transact, disconnect), with the
// reply bounded by service_reply_wait_ms so that a service that never
// answers cannot hold the caller (and the command lock) forever. The
// Windows back ends (backends.cpp) carry the device layer's exchanges here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/device_backend.h"

namespace r5::platform::winpipe {

constexpr char default_pipe_name[] = "\\\\.\\pipe\\QuibexIOSvr";

// $R5_IOSVR_PIPE (UTF-8), or the default pipe name.
std::string pipe_name();

// Sends msg (size bytes) and replaces it with the reply; absent when no
// pipe of that name exists. On anything but ok the contents of msg are
// unspecified.
service_call_result call(uint8_t *msg, size_t size);

}  // namespace r5::platform::winpipe
