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
    wake_ = make_wake_pipe("scripted service");
    thread_ = std::thread([this] { serve(); });
}

scripted_service::~scripted_service() {
    char b = 'q';
    // Only a 'q' byte makes serve return; any other byte just wakes it.
    if (::write(wake_.write_end.get(), &b, 1) != 1)
        std::abort();
    thread_.join();
    ::unlink(path_.c_str());
}

std::vector<message> scripted_service::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

// serve notices the flag at its next wake-up, within the 20 ms timeout it uses while paused.
void scripted_service::pause() { paused_ = true; }

void scripted_service::resume() {
    paused_ = false;
    // Wakes serve so that it rebuilds its poll set with the listener watched again.
    char b = 'r';
    if (::write(wake_.write_end.get(), &b, 1) != 1)
        std::abort();
}

void scripted_service::serve() {
    for (;;) {
        pollfd fds[2] = {{wake_.read_end.get(), POLLIN, 0},
                         {listen_fd_.get(), static_cast<short>(paused_ ? 0 : POLLIN), 0}};
        // An interrupted poll is retried; any other poll error ends the thread.
        if (::poll(fds, 2, paused_ ? 20 : -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            char b = 0;
            if (::read(wake_.read_end.get(), &b, 1) == 1 && b == 'q')
                return;
            continue;
        }
        if (paused_ || !(fds[1].revents & POLLIN))
            continue;
        // Connections are served one at a time; this one is closed when conn goes out of scope at
        // the end of the iteration.
        const platform::unique_fd conn(::accept(listen_fd_.get(), nullptr, nullptr));
        if (!conn)
            continue;
        ++connections_;
        message req(70000);
        pollfd p{conn.get(), POLLIN, 0};
        // If no request arrives within 5 s, n is -1 and the connection closes unanswered.
        ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::recv(conn.get(), req.data(), req.size(), 0) : -1;
        if (n > 0) {
            req.resize(static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(req);
            }
            message rep = answer_(req);
            // An empty answer sends nothing, and the connection is closed when conn is destroyed.
            if (!rep.empty())
                (void)::send(conn.get(), rep.data(), rep.size(), MSG_NOSIGNAL);
        }
    }
}

}  // namespace r5::test
