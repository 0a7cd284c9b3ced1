/*
 * Sets up the two kernel objects that the scripted service and the scripted disk each need before
 * starting their serving thread: a listening SOCK_SEQPACKET Unix socket bound at a path, and a
 * pipe whose write end wakes that thread. Both helpers create their descriptors close-on-exec and
 * throw std::runtime_error, naming the caller's what, when any step fails.
 */
#include "seqpacket_listener.h"

#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace r5::test {

platform::unique_fd listen_seqpacket(const std::string &path, int backlog, const char *what) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the field is rejected; the
    // copy then takes path.size() + 1 bytes to include that NUL.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    platform::unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // Failure at socket, bind or listen throws; a socket that was already created is closed by the
    // unique_fd destructor.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        throw std::runtime_error(std::string("cannot set up the ") + what);
    return fd;
}

wake_pipe make_wake_pipe(const char *what) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot set up the ") + what);
    // pipe2 puts the read end in ends[0] and the write end in ends[1].
    return wake_pipe{platform::unique_fd(ends[0]), platform::unique_fd(ends[1])};
}

}  // namespace r5::test
