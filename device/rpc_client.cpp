// Client side of the I/O service exchange.
#include "device/rpc_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace r5::rpc {

namespace {

class socket_fd {
public:
    explicit socket_fd(int fd) : fd_(fd) {}
    ~socket_fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    socket_fd(const socket_fd &) = delete;
    socket_fd &operator=(const socket_fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using clock = std::chrono::steady_clock;

int remaining_ms(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects a non-blocking socket; a full backlog (EAGAIN) is retried until
// busy_wait_ms have passed.
call_result connect_service(int fd) {
    sockaddr_un addr;
    socklen_t addr_len = 0;
    if (!socket_address(socket_path(), &addr, &addr_len))
        return call_result::absent;
    const auto deadline = clock::now() + std::chrono::milliseconds(busy_wait_ms);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) == 0)
            return call_result::ok;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == ENOENT || errno == ECONNREFUSED ? call_result::absent : call_result::failed;
        if (remaining_ms(deadline) == 0)
            return call_result::busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until fd is ready for events, or the deadline passes.
bool wait_ready(int fd, short events, clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return (p.revents & events) != 0;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

call_result send_request(int fd, const uint8_t *msg, size_t size, clock::time_point deadline) {
    for (;;) {
        ssize_t n = ::send(fd, msg, size, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == size ? call_result::ok : call_result::failed;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd, POLLOUT, deadline))
            return call_result::failed;
    }
}

// Receives one reply; it must be exactly size bytes (a longer one is cut by
// the socket and reported through MSG_TRUNC).
call_result receive_reply(int fd, uint8_t *msg, size_t size, clock::time_point deadline) {
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline))
            return call_result::failed;
        ssize_t n = ::recv(fd, msg, size, MSG_TRUNC);
        if (n >= 0)
            return static_cast<size_t>(n) == size ? call_result::ok : call_result::failed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return call_result::failed;
    }
}

}  // namespace

std::string socket_path() {
    const char *env = std::getenv("R5_IOSVR_SOCKET");
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(default_socket_path);
}

bool socket_address(const std::string &path, sockaddr_un *addr, socklen_t *addr_len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

call_result call(uint8_t *msg, size_t size) {
    if (msg == nullptr || size == 0)
        return call_result::failed;
    socket_fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0)
        return call_result::failed;
    call_result r = connect_service(sock.get());
    if (r != call_result::ok)
        return r;
    const auto deadline = clock::now() + std::chrono::milliseconds(reply_wait_ms);
    r = send_request(sock.get(), msg, size, deadline);
    if (r != call_result::ok)
        return r;
    return receive_reply(sock.get(), msg, size, deadline);
}

}  // namespace r5::rpc
