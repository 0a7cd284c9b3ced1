// The device back ends a process consults, in order.
//
// By default on Linux (default_backends.cpp): the virtual device bus named
// by $R5_VDEV_DIR (only while that variable names one; there is no default
// bus directory), then hidraw, then SCSI generic, then the I/O service's
// socket. The environment is read at each call, so the set follows
// R5_VDEV_DIR as it changes. On Windows (platform/windows/backends.cpp):
// SetupAPI's HID interfaces, its disk interfaces, then the I/O service's
// named pipe.
//
// A backend_scope replaces the whole set for as long as it lives: tests and
// fuzz harnesses install an in-process back end this way, and then nothing
// else is consulted (no bus, no real device, no service socket). Scopes nest;
// each restores the set that was in effect before it.
//
// Discovery asks the back ends in order and lists a path once (the first
// back end that lists it); an open or a capability query goes to the first
// back end that knows the path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device_backend.h"

namespace r5::platform {

using backend_list = std::vector<std::shared_ptr<device_backend>>;

// The back ends a process consults when no scope is installed.
backend_list default_backends();

// The back ends in effect now.
backend_list current_backends();

class backend_scope {
public:
    explicit backend_scope(backend_list backends);
    ~backend_scope();
    backend_scope(const backend_scope &) = delete;
    backend_scope &operator=(const backend_scope &) = delete;

private:
    std::shared_ptr<const backend_list> previous_;
};

// One exchange with the I/O service through the first back end in effect
// that carries it; absent when none does.
service_call_result call_io_service(uint8_t *msg, size_t size);

}  // namespace r5::platform
