/*
 * Holds a process-wide lock by binding a Unix socket in Linux's abstract namespace: the kernel
 * refuses a second bind of the same name with EADDRINUSE and frees the name when the descriptor
 * closes, which includes process exit.
 */
#include "plugin/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace r5::plugin {

instance_lock::~instance_lock() {
    if (held_ >= 0)
        ::close(static_cast<int>(held_));
}

lock_result instance_lock::acquire(const std::string &name) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // Abstract name: a leading zero byte, then the name (no terminator).
    if (name.empty() || name.size() + 1 > sizeof(addr.sun_path))
        return lock_result::failed;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length covers the family, the leading zero byte and exactly the name's bytes, with no
    // terminator.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return lock_result::failed;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int err = errno;
        ::close(fd);
        return err == EADDRINUSE ? lock_result::already_running : lock_result::failed;
    }
    // A later successful acquire releases the earlier lock.
    if (held_ >= 0)
        ::close(static_cast<int>(held_));
    held_ = fd;
    return lock_result::acquired;
}

}  // namespace r5::plugin
