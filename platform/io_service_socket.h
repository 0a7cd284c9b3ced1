// The I/O service's transport on Linux: one SOCK_SEQPACKET Unix socket at
// $R5_IOSVR_SOCKET (default /tmp/r5-iosvr.sock). One exchange is: connect,
// send the request message, receive one reply of the same size, close.
//
// The process behind the socket must run as this user or as root
// (SO_PEERCRED); a service of another user is refused as absent, with the
// reason logged, before the request is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

#include "platform/device_backend.h"

namespace r5::platform::io_service {

constexpr char default_socket_path[] = "/tmp/r5-iosvr.sock";
constexpr uint32_t busy_wait_ms = service_busy_wait_ms;    // waiting for a service whose backlog is full
constexpr uint32_t reply_wait_ms = service_reply_wait_ms;  // waiting for the reply of one request

// $R5_IOSVR_SOCKET, or the default path.
std::string socket_path();

// Fills *addr with path as a Unix socket address and *addr_len with its
// length. false when path is empty or does not fit the address.
bool socket_address(const std::string &path, sockaddr_un *addr, socklen_t *addr_len);

// One exchange on the socket at socket_path(): msg (size bytes) is replaced
// by the reply on ok; otherwise its contents are unspecified.
service_call_result call(uint8_t *msg, size_t size);

// The socket as a device back end: carries the I/O service's exchanges and
// lists no interface of its own.
std::shared_ptr<device_backend> backend();

}  // namespace r5::platform::io_service
