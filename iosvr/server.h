// The service's listening socket: accepts connections on a SOCK_SEQPACKET
// Unix socket and runs one exchange per connection (receive one request,
// send its reply, close), each on its own thread, at most max_clients at a
// time. A connection that sends nothing within client_timeout_ms is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "iosvr/request_handler.h"

namespace r5::iosvr {

struct server_config {
    std::string socket_path;
    size_t max_clients = 16;
    uint32_t client_timeout_ms = 2000;
    int backlog = 16;
};

// Binds the socket (replacing a stale socket file, refusing to start when a
// service already answers there or the path is not a socket) and serves
// until stop_fd becomes readable. Waits for the running exchanges, removes
// the socket file and returns 0; non-zero when the socket could not be set up.
int serve(const server_config &config, request_handler &handler, int stop_fd);

}  // namespace r5::iosvr
