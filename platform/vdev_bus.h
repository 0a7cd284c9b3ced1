// The virtual device bus as a directory: where it is, which of its entries
// are device interfaces, and how to connect to one.
//
// The bus is $R5_VDEV_DIR (default /tmp/r5-vdev), read again at every call.
// Every Unix socket in it is one interface; its file name is the interface's
// path text. Names that could not be reported and opened again unchanged
// (upper case, non-printable bytes, '/', over 255 bytes) are ignored.
#pragma once

#include <string>
#include <vector>

namespace r5::platform::vdev {

// The bus directory now in effect.
std::string bus_dir();

// Whether name may name an interface on the bus.
bool is_bus_name(const std::string &name);

// Names of the sockets now in the bus directory, sorted; empty when the
// directory is missing or unreadable.
std::vector<std::string> list_interfaces();

// Time a connection may wait for room in a device's listen queue.
constexpr uint32_t connect_timeout_ms = 5000;

// Connects a SOCK_SEQPACKET socket to the named interface. Returns the
// descriptor (close-on-exec, non-blocking), or -1 with *error set
// (ETIMEDOUT when the device's listen queue stayed full).
int connect_interface(const std::string &name, int *error);

}  // namespace r5::platform::vdev
