// A listening SOCK_SEQPACKET Unix socket at a path, for the scripted service
// and the scripted disk of these tests.
#pragma once

#include <string>

namespace r5::test {

// Binds and listens at path; throws std::runtime_error naming what on failure.
int listen_seqpacket(const std::string &path, int backlog, const char *what);

}  // namespace r5::test
