// Listening sockets and connection threads of the virtual device bus.
#include "bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace r5::vtoken {

using platform::unique_fd;

namespace {

// Larger than any message of the bus (a WRITE(10) of the whole disk area).
constexpr size_t max_message = 512 * 1024;
// Bounds each poll in serve, so an idle connection thread wakes at least this often, in
// milliseconds.
constexpr int poll_ms = 200;

// One connection's share of the link model: an interrupt endpoint polled
// every interval on a fixed clock that starts when the connection is
// accepted. Each message waits for the next tick that is not yet taken and
// not yet past, and the wait ends on that tick's absolute time: the time a
// message takes to handle, or a late wake-up, does not move later ticks.
class link_pacer {
public:
    // Microseconds times 1000 gives nanoseconds, e.g. 1000 becomes 1,000,000; the clock origin is
    // the moment of construction.
    explicit link_pacer(unsigned interval_us) : interval_(interval_us * 1000LL), origin_(now_ns()) {}

    void take_turn() {
        if (interval_ == 0)
            return;
        const long long since = now_ns() - origin_;
        // Rounds up: with a 1 ms interval, 2.3 ms elapsed gives tick 3, and exactly 2.0 ms gives
        // tick 2.
        const long long tick_now = (since + interval_ - 1) / interval_;  // the next tick, or this one
        // A tick already handed out is not reused, and next_tick_ starting at 1 makes the first
        // message wait at least one interval past the origin.
        next_tick_ = std::max(next_tick_, tick_now);
        const long long at = origin_ + next_tick_ * interval_;
        ++next_tick_;
        timespec due{static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
        // Retrying with the same absolute deadline keeps an interruption from lengthening the
        // wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }

private:
    static long long now_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }

    long long interval_;
    long long origin_;
    long long next_tick_ = 1;
};

std::string mode_text(mode_t mode) {
    char text[8];
    // Keeps only the permission bits as three octal digits, so a directory mode of 040775 prints
    // as 775.
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

}  // namespace

bool prepare_bus_dir(const std::string &dir, std::string &error) {
    // The umask can only narrow 0700, so a new directory is never writable by others.
    if (mkdir(dir.c_str(), 0700) == 0)
        return true;
    if (errno != EEXIST) {
        error = "cannot make the bus directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat sb {};
    // stat follows a symbolic link, so the checks below apply to what the link points at.
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        error = dir + " exists and is not a directory";
        return false;
    }
    // The owner must be root or the effective uid.
    if (sb.st_uid != 0 && sb.st_uid != geteuid()) {
        error = "refusing the bus directory " + dir + ": it belongs to uid " + std::to_string(sb.st_uid) +
                ", not to this user or root";
        return false;
    }
    // Only group or other write permission is refused; read and search for others are allowed.
    if ((sb.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "refusing the bus directory " + dir + ": others may write to it (mode " +
                mode_text(sb.st_mode) + "); make it private (chmod 700) or use another one";
        return false;
    }
    return true;
}

unique_fd listen_unix(const std::string &path, int type, std::string &error) {
    sockaddr_un addr{};
    // The copy below includes the terminating zero, so the path must be shorter than sun_path.
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + path;
        return unique_fd();
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat sb {};
    // lstat does not follow links, so a symbolic link at path counts as not a socket.
    if (lstat(path.c_str(), &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode)) {
            error = path + " exists and is not a socket";
            return unique_fd();
        }
        unique_fd probe(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        // Only a successful connect counts as a live listener; any failure, even making the probe,
        // treats the file as stale.
        if (probe && connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            error = path + " is in use by another process";
            return unique_fd();
        }
        // If this unlink fails, bind below fails and reports its error.
        unlink(path.c_str());  // left behind by a process that died
    }
    // Non-blocking, so accept4 on this listener returns at once when no connection is waiting.
    unique_fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    // The mode is set before the socket listens, so no connection can come
    // in under a wider one.
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 16) != 0) {
        // errno is from whichever of bind, chmod or listen failed first; the unlink removes any
        // socket file bind already made.
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        return unique_fd();
    }
    return fd;
}

bus::bus(std::string dir, std::string serial, std::vector<interface_kind> kinds, token &t,
         link_faults &faults)
    : dir_(std::move(dir)), serial_(std::move(serial)), kinds_(std::move(kinds)), token_(t), faults_(faults) {
}

bus::~bus() { shut_down(); }

bool bus::plug(std::string &error) {
    std::lock_guard<std::mutex> lock(mu_);
    // A plug while already plugged does nothing and reports success.
    if (!listeners_.empty())
        return true;
    if (!prepare_bus_dir(dir_, error))
        return false;
    for (interface_kind k : kinds_) {
        std::string path = dir_ + "/" + interface_name(k, serial_);
        unique_fd fd = listen_unix(path, SOCK_SEQPACKET, error);
        if (!fd) {
            // Sockets made so far are removed on any failure, so plug leaves every interface
            // listening or none.
            for (auto &l : listeners_)
                unlink(l.path.c_str());
            listeners_.clear();
            return false;
        }
        listeners_.push_back({k, std::move(fd), path});
    }
    // A new generation makes accept_on ignore descriptors handed out by listeners() before this
    // call.
    ++generation_;
    return true;
}

void bus::unplug() {
    // The token drops its volatile state before mu_ is taken; serve calls unplug from a connection
    // thread while holding no lock.
    token_.power_loss();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &l : listeners_)
        unlink(l.path.c_str());
    listeners_.clear();
    ++generation_;
    // shutdown, not close: each descriptor stays owned by its thread, whose recv then returns 0 so
    // the thread closes it itself.
    for (auto &c : connections_)
        shutdown(c.second, SHUT_RDWR);
}

bool bus::plugged() {
    std::lock_guard<std::mutex> lock(mu_);
    return !listeners_.empty();
}

std::vector<int> bus::listeners(unsigned &generation) {
    std::lock_guard<std::mutex> lock(mu_);
    // The generation is read under the same lock as the descriptors, so the two always match.
    generation = generation_;
    std::vector<int> fds;
    for (auto &l : listeners_)
        fds.push_back(l.fd.get());
    return fds;
}

void bus::accept_on(int fd, unsigned generation) {
    std::lock_guard<std::mutex> lock(mu_);
    // A stale generation means the descriptor may be closed and its number reused, so the call is
    // ignored.
    if (generation != generation_)
        return;
    for (auto &l : listeners_) {
        if (l.fd.get() != fd)
            continue;
        unique_fd c(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        // On refusal the destructor of c closes the accepted connection.
        if (!c || connections_.size() >= max_connections)
            return;  // refused: closed at once
        unsigned long id = next_id_++;
        // Registered before the thread starts, so unplug can shut it down and shut_down waits for
        // it.
        connections_[id] = c.get();
        ++threads_;
        interface_kind kind = l.kind;
        try {
            std::thread(&bus::serve, this, std::move(c), kind, id).detach();
        } catch (...) {
            connections_.erase(id);
            --threads_;
        }
        return;
    }
}

void bus::serve(unique_fd fd, interface_kind kind, unsigned long id) {
    std::unique_ptr<link> lk = make_link(kind, token_, faults_);
    // One buffer of max_message bytes per connection, reused for every message.
    bytes buf(max_message);
    link_pacer pacer(faults_.interval_us());
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // Timeouts and interrupted polls loop back; any other poll error ends the connection.
        int r = poll(&p, 1, poll_ms);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        // MSG_TRUNC makes recv return the full message length even when it is cut, so n larger
        // than the buffer marks an oversized message.
        ssize_t n = recv(fd.get(), buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || static_cast<size_t>(n) > buf.size())
            break;          // closed, failed or oversized
        pacer.take_turn();  // the report travelling in
        link_output out;
        if (!lk->handle(buf.data(), static_cast<size_t>(n), out))
            break;
        // unplug takes mu_ itself, so it is called here with no lock held; it shuts this socket
        // down as well.
        if (out.unplug) {
            unplug();  // closes this connection too
            break;
        }
        if (out.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
        bool ok = true;
        for (const auto &m : out.messages) {
            pacer.take_turn();  // each report travelling out
            // A short or failed send ends the connection; MSG_NOSIGNAL keeps a closed peer from
            // raising SIGPIPE.
            if (send(fd.get(), m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) {
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
    }
    // The entry is erased under the lock before the descriptor closes, so unplug never shuts down
    // a closed or reused number.
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(id);
    fd.reset();
    --threads_;
    // Wakes shut_down, which waits for threads_ to reach zero.
    idle_.notify_all();
}

bool bus::shut_down() {
    unplug();
    std::unique_lock<std::mutex> lock(mu_);
    // Waits at most ten seconds and returns false if any connection thread is still running.
    return idle_.wait_for(lock, std::chrono::seconds(10), [this] { return threads_ == 0; });
}

}  // namespace r5::vtoken
