// Accept loop and per-connection exchange of the I/O service.
#include "iosvr/server.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "device/rpc_message.h"
#include "platform/io_service_socket.h"
#include "platform/unique_fd.h"

namespace r5::iosvr {

namespace {

using platform::unique_fd;

// Counts the running connection threads so that shutdown can wait for them.
class client_slots {
public:
    explicit client_slots(size_t max) : max_(max) {}
    bool full() {
        std::lock_guard<std::mutex> g(m_);
        return active_ >= max_;
    }
    // Only the accept loop calls full() and take(), and give_back() only lowers the count, so a
    // slot found free stays free until it is taken.
    void take() {
        std::lock_guard<std::mutex> g(m_);
        ++active_;
    }
    void give_back() {
        std::lock_guard<std::mutex> g(m_);
        --active_;
        cv_.notify_all();
    }
    // serve() calls this before returning, because detached threads still hold references to these
    // slots and to the handler.
    void wait_all() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return active_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t active_ = 0;
    size_t max_;
};

// A socket file left by a service that ended is removed; a live service or
// a file that is not a socket is left alone and reported.
bool clear_stale_socket(const std::string &path, const sockaddr_un &addr, socklen_t len) {
    struct stat st;
    // lstat does not follow links, so a symbolic link at the path counts as "not a socket". A
    // missing file means there is nothing to clear.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "r5iosvr: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    unique_fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!probe)
        return false;
    // A successful connect means a live service. A failed connect is taken as a socket file left
    // behind, and the file is unlinked.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0) {
        std::fprintf(stderr, "r5iosvr: a service already listens on %s\n", path.c_str());
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

unique_fd listen_on(const server_config &config) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!platform::io_service::socket_address(config.socket_path, &addr, &len)) {
        std::fprintf(stderr, "r5iosvr: unusable socket path \"%s\"\n", config.socket_path.c_str());
        return unique_fd();
    }
    if (!clear_stale_socket(config.socket_path, addr, len))
        return unique_fd();
    // Non-blocking so that accept4 cannot hang if a connection reported by poll has gone away.
    // Accepted sockets are blocking and rely on set_timeouts instead.
    unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fd;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) != 0 ||
        ::listen(fd.get(), config.backlog) != 0) {
        std::fprintf(stderr, "r5iosvr: cannot listen on %s: %s\n", config.socket_path.c_str(),
                     std::strerror(errno));
        return unique_fd();
    }
    // Sandboxed clients of any user must be able to connect.
    ::chmod(config.socket_path.c_str(), 0666);
    return fd;
}

// Both directions get the same limit; for example, 2500 ms gives tv_sec 2 and tv_usec 500000.
void set_timeouts(int fd, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One exchange: a request of a size the protocol knows, then its reply.
void run_exchange(int fd, request_handler &handler, uint32_t timeout_ms) {
    set_timeouts(fd, timeout_ms);
    std::vector<uint8_t> req(rpc::large_size);
    ssize_t n;
    do {
        // MSG_TRUNC makes recv return the datagram's full length even when it exceeds the buffer,
        // so an oversize request is caught and dropped below rather than handled truncated.
        n = ::recv(fd, req.data(), req.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer closed without sending a request; a negative value covers errors and the
    // receive timeout.
    if (n <= 0 || static_cast<size_t>(n) > req.size())
        return;
    std::vector<uint8_t> reply;
    // On false no reply is sent; the connection is closed when the thread drops the descriptor.
    if (!handler.handle(req.data(), static_cast<size_t>(n), reply))
        return;
    ssize_t sent;
    do {
        // The send outcome is not needed: the connection is closed either way once this returns.
        sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
}

}  // namespace

int serve(const server_config &config, request_handler &handler, int stop_fd) {
    unique_fd listen_fd = listen_on(config);
    if (!listen_fd)
        return 1;
    // A max_clients of 0 is treated as 1.
    client_slots slots(config.max_clients == 0 ? 1 : config.max_clients);
    for (;;) {
        // While every slot is taken, new clients wait in the backlog.
        bool accepting = !slots.full();
        pollfd fds[2] = {{stop_fd, POLLIN, 0},
                         {listen_fd.get(), static_cast<short>(accepting ? POLLIN : 0), 0}};
        // While not accepting, poll wakes every 20 ms to check the slots again, because
        // give_back() does not wake poll.
        int n = ::poll(fds, 2, accepting ? -1 : 20);
        if (n < 0 && errno != EINTR)
            break;
        // Any event on the stop descriptor, including an error or hang-up, ends the loop.
        if (fds[0].revents != 0)
            break;
        if (n <= 0 || (fds[1].revents & POLLIN) == 0)
            continue;
        unique_fd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        slots.take();
        try {
            std::thread([c = std::move(client), &handler, &slots,
                         timeout = config.client_timeout_ms]() mutable {
                run_exchange(c.get(), handler, timeout);
                // The descriptor is closed before the slot is given back, so once wait_all()
                // returns, no client descriptor is left open.
                c.reset();
                slots.give_back();
            }).detach();
        } catch (const std::system_error &) {
            // Thread creation failed; the slot taken for this connection is returned.
            slots.give_back();
        }
    }
    // The listening socket is closed and its file removed before waiting, so no new client
    // connects while the running exchanges finish.
    listen_fd.reset();
    ::unlink(config.socket_path.c_str());
    slots.wait_all();
    return 0;
}

}  // namespace r5::iosvr
