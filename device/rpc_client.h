// One exchange with the I/O service: send the request message, receive one
// reply of the same size. On Linux over a SOCK_SEQPACKET socket (connect,
// send, receive, close: rpc_client.cpp); on Windows over the service's named
// pipe with CallNamedPipeW (platform/windows/rpc_pipe.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif

namespace r5::rpc {

constexpr uint32_t busy_wait_ms = 30000;    // waiting for a service that is busy
constexpr uint32_t reply_wait_ms = 30000;   // waiting for the reply of one request

#ifdef _WIN32
constexpr char default_pipe_name[] = "\\\\.\\pipe\\QuibexIOSvr";

// $R5_IOSVR_PIPE (UTF-8), or the default pipe name.
std::string pipe_name();
#else
constexpr char default_socket_path[] = "/tmp/r5-iosvr.sock";

// $R5_IOSVR_SOCKET, or the default path.
std::string socket_path();

// Fills *addr with path as a Unix socket address and *addr_len with its
// length. false when path is empty or does not fit the address.
bool socket_address(const std::string &path, sockaddr_un *addr, socklen_t *addr_len);
#endif

enum class call_result {
    ok,
    absent,     // no service listening (no socket, or connection refused)
    busy,       // the service stayed busy for busy_wait_ms
    failed,     // send or receive failed, timed out, or the reply had the wrong size
};

// Sends msg (size bytes) and replaces it with the reply. On anything but ok
// the contents of msg are unspecified and must not be read as a reply.
call_result call(uint8_t *msg, size_t size);

}  // namespace r5::rpc
