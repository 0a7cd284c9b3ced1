// A listening SOCK_SEQPACKET Unix socket at a path, and the pipe that wakes
// a serving thread, for the scripted service and the scripted disk of these
// tests.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace r5::test {

// Binds and listens at path; throws std::runtime_error naming what on failure.
platform::unique_fd listen_seqpacket(const std::string &path, int backlog, const char *what);

// A pipe whose write end wakes a thread that polls the read end.
struct wake_pipe {
    platform::unique_fd read_end;
    platform::unique_fd write_end;
};
// Throws std::runtime_error naming what on failure.
wake_pipe make_wake_pipe(const char *what);

}  // namespace r5::test
