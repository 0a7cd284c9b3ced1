// A scripted I/O service for tests.
#include "scripted_service.h"

#include "seqpacket_listener.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace r5::test {

scripted_service::scripted_service(const std::string &path, script answer, int backlog)
    : path_(path), answer_(std::move(answer)) {
    listen_fd_ = listen_seqpacket(path, backlog, "scripted service");
    if (::pipe(wake_) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot set up the scripted service");
    }
    thread_ = std::thread([this] { serve(); });
}

scripted_service::~scripted_service() {
    char b = 'q';
    if (::write(wake_[1], &b, 1) != 1)
        std::abort();
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
}

std::vector<message> scripted_service::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void scripted_service::pause() { paused_ = true; }

void scripted_service::resume() {
    paused_ = false;
    char b = 'r';
    if (::write(wake_[1], &b, 1) != 1)
        std::abort();
}

void scripted_service::serve() {
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, static_cast<short>(paused_ ? 0 : POLLIN), 0}};
        if (::poll(fds, 2, paused_ ? 20 : -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            char b = 0;
            if (::read(wake_[0], &b, 1) == 1 && b == 'q')
                return;
            continue;
        }
        if (paused_ || !(fds[1].revents & POLLIN))
            continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++connections_;
        message req(70000);
        pollfd p{fd, POLLIN, 0};
        ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, req.data(), req.size(), 0) : -1;
        if (n > 0) {
            req.resize(static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(req);
            }
            message rep = answer_(req);
            if (!rep.empty())
                (void)::send(fd, rep.data(), rep.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

}  // namespace r5::test
