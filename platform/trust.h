// Who may stand behind a device interface or a service socket: this
// process's user or root. Shared by the virtual device bus and the I/O
// service's socket, so both apply the same rule.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace r5::platform {

// Whether uid is this process's (effective) user or root.
bool trusted_uid(uid_t uid);

// Whether a directory or socket node may be trusted: owned by a trusted
// user and writable by nobody else (neither group nor others). *why gets
// the reason when not.
bool trusted_node(const struct stat &st, std::string *why);

// Whether the process at the other end of the connected Unix socket fd
// (SO_PEERCRED) runs as a trusted user. *why gets the reason when not.
bool trusted_peer(int fd, std::string *why);

}  // namespace r5::platform
