// The virtual device bus as a directory: whether it may be trusted, which
// of its entries are device interfaces, and how to connect to one.
//
// Every Unix socket in the directory is one interface; its file name is the
// interface's path text. Names that could not be reported and opened again
// unchanged (upper case, non-printable bytes, '/', over 255 bytes) are
// ignored.
//
// Trust: the directory, each socket and the process behind each socket must
// belong to this process's user or to root, and neither the directory nor a
// socket may be writable by group or others. Whatever fails a check is
// ignored and the reason logged (R5_DEBUG=1): an untrusted directory lists
// nothing and opens nothing, an untrusted socket is not listed, and a
// connection whose peer runs as another user is closed before a byte is
// sent. The checks are made on the opened directory and socket node, so a
// path swapped after the check is not used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace r5::platform::vdev {

// Whether name may name an interface on the bus.
bool is_bus_name(const std::string &name);

// Opens dir when it is a trustworthy bus directory; otherwise an empty
// descriptor with *error set (ENOENT when it does not exist, EACCES when it
// is refused as untrusted, else the errno of the failure).
unique_fd open_bus_dir(const std::string &dir, int *error);

// Names of the trusted sockets in the directory, sorted; empty when the
// directory is missing or refused.
std::vector<std::string> list_interfaces(const std::string &dir);

// Time a connection may wait for room in a device's listen queue.
constexpr uint32_t connect_timeout_ms = 5000;

// Connects a SOCK_SEQPACKET socket (close-on-exec, non-blocking) to the
// named interface and checks its peer. An empty descriptor with *error set
// on failure: ENOENT when there is no such socket, EACCES when the
// directory, the socket or its peer is refused, ETIMEDOUT when the device's
// listen queue stayed full.
unique_fd connect_interface(const std::string &dir, const std::string &name, int *error);

}  // namespace r5::platform::vdev
