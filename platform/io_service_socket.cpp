// Client side of the I/O service exchange on its Unix socket.
#include "platform/io_service_socket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/trust.h"
#include "platform/unique_fd.h"

namespace r5::platform::io_service {

namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left until deadline, floored at 0. A deadline 250 ms ahead gives 250, and a passed
// one gives 0, which poll() below treats as a check that does not block.
int remaining_ms(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects a non-blocking socket; a full backlog (EAGAIN) is retried until
// busy_wait_ms have passed.
service_call_result connect_service(int fd, const std::string &path) {
    sockaddr_un addr;
    socklen_t addr_len = 0;
    if (!socket_address(path, &addr, &addr_len))
        return service_call_result::absent;
    // The busy budget starts here, so a backlog that stays full for busy_wait_ms ends the loop
    // with busy. Between tries the loop sleeps 10 ms.
    const auto deadline = clock::now() + std::chrono::milliseconds(busy_wait_ms);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) == 0)
            return service_call_result::ok;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A missing socket file and a socket with nobody listening both mean no service is
            // running, so they are reported as absent rather than failed.
            if (errno == ENOENT || errno == ECONNREFUSED)
                return service_call_result::absent;
            R5_LOG(1, "I/O service at %s: connection failed: %s", path.c_str(), std::strerror(errno));
            return service_call_result::failed;
        }
        if (remaining_ms(deadline) == 0) {
            R5_LOG(1, "I/O service at %s stayed busy for %u ms", path.c_str(), busy_wait_ms);
            return service_call_result::busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until fd is ready for events, or the deadline passes.
bool wait_ready(int fd, short events, clock::time_point deadline) {
    for (;;) {
        // The poll timeout is recomputed on each pass, so a retry after EINTR never extends the
        // deadline. Only the requested event counts as ready: POLLERR or POLLHUP alone returns
        // false, as does a timeout.
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return (p.revents & events) != 0;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

service_call_result send_request(int fd, const uint8_t *msg, size_t size, clock::time_point deadline) {
    for (;;) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
        // would end the process. A send that moves fewer than size bytes is a failure, not a
        // partial write to continue.
        ssize_t n = ::send(fd, msg, size, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == size ? service_call_result::ok : service_call_result::failed;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd, POLLOUT, deadline))
            return service_call_result::failed;
    }
}

// Receives one reply; it must be exactly size bytes (a longer one is cut by
// the socket and reported through MSG_TRUNC).
service_call_result receive_reply(int fd, uint8_t *msg, size_t size, clock::time_point deadline) {
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline))
            return service_call_result::failed;
        // With MSG_TRUNC the call returns the packet's full length even when it was longer than
        // size. So any reply whose length differs from the request yields failed, and so does a
        // closed peer, which returns 0.
        ssize_t n = ::recv(fd, msg, size, MSG_TRUNC);
        if (n >= 0)
            return static_cast<size_t>(n) == size ? service_call_result::ok : service_call_result::failed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return service_call_result::failed;
    }
}

class socket_backend final : public device_backend {
public:
    const char *name() const override { return "iosvr-socket"; }

    // Always yields a value, the exchange's own result, never an empty optional.
    std::optional<service_call_result> call_io_service(uint8_t *msg, size_t size) override {
        return call(msg, size);
    }
};

}  // namespace

std::string socket_path() {
    const char *env = std::getenv("R5_IOSVR_SOCKET");
    // An unset variable and an empty one both select the default path.
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(default_socket_path);
}

bool socket_address(const std::string &path, sockaddr_un *addr, socklen_t *addr_len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The length limit keeps room for the terminating NUL that the memset above supplies.
    if (path.empty() || path.size() >= sizeof addr->sun_path)
        return false;
    // The reported length counts the family field, the path and its NUL, so a 10-byte path gives
    // offsetof(sockaddr_un, sun_path) + 11.
    std::memcpy(addr->sun_path, path.data(), path.size());
    *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

service_call_result call(uint8_t *msg, size_t size) {
    // Checked before a socket is opened, so these inputs never reach the service.
    if (msg == nullptr || size == 0)
        return service_call_result::failed;
    // SOCK_NONBLOCK lets connect report a full backlog as EAGAIN and lets each later step keep to
    // its deadline. unique_fd closes the socket on every return path.
    unique_fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock)
        return service_call_result::failed;
    const std::string path = socket_path();
    service_call_result r = connect_service(sock.get(), path);
    if (r != service_call_result::ok)
        return r;
    std::string why;
    // The peer is checked before anything is sent, so a refused service never sees the request.
    // Its refusal is reported as absent, like a missing service.
    if (!trusted_peer(sock.get(), &why)) {
        R5_LOG(1, "I/O service at %s refused: %s", path.c_str(), why.c_str());
        return service_call_result::absent;
    }
    // The reply budget starts after the connection and covers both the send and the receive, so a
    // slow send leaves less time for the reply.
    const auto deadline = clock::now() + std::chrono::milliseconds(reply_wait_ms);
    r = send_request(sock.get(), msg, size, deadline);
    if (r == service_call_result::ok)
        r = receive_reply(sock.get(), msg, size, deadline);
    if (r != service_call_result::ok)
        R5_LOG(1, "I/O service at %s: request of %zu bytes got no valid reply", path.c_str(), size);
    return r;
}

// Each call returns a new reference to the same socket_backend. The function-local static is
// initialised once, even when first reached from several threads.
std::shared_ptr<device_backend> backend() {
    // Never destroyed: the process-wide device manager may still close
    // devices through it while the process exits.
    static const auto *the_backend = new std::shared_ptr<device_backend>(std::make_shared<socket_backend>());
    return *the_backend;
}

}  // namespace r5::platform::io_service
