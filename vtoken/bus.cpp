// Listening sockets and connection threads of the virtual device bus.
#include "bus.h"

#include "disk_link.h"
#include "hid_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace r5::vtoken {

namespace {

// Larger than any message of the bus (a WRITE(10) of the whole disk area).
constexpr size_t max_message = 512 * 1024;
constexpr int poll_ms = 200;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void sleep_us(unsigned us)
{
    if (us == 0)
        return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::unique_ptr<link> make_link(interface_kind kind, token& t, link_faults& f)
{
    switch (kind) {
    case interface_kind::hid: return std::make_unique<hid_link>(t, f, hid_kind::chunked);
    case interface_kind::hid_whole: return std::make_unique<hid_link>(t, f, hid_kind::whole);
    case interface_kind::hid_feature: return std::make_unique<hid_link>(t, f, hid_kind::feature);
    case interface_kind::disk: return std::make_unique<disk_link>(t, f);
    }
    return nullptr;
}

} // namespace

int listen_unix(const std::string& path, int type, std::string& error)
{
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + path;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat sb {};
    if (lstat(path.c_str(), &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            close(probe);
            if (live) {
                error = path + " is in use by another process";
                return -1;
            }
        }
        unlink(path.c_str());   // left behind by a process that died
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bus::bus(std::string dir, std::string serial, std::vector<interface_kind> kinds, token& t,
         link_faults& faults)
    : dir_(std::move(dir)), serial_(std::move(serial)), kinds_(std::move(kinds)), token_(t),
      faults_(faults)
{
}

bus::~bus()
{
    shut_down();
}

std::string bus::socket_name(interface_kind kind, const std::string& serial)
{
    if (kind == interface_kind::disk)
        return "usbstor#disk&ven_quibex&prod_r5&rev_1.00#" + lower(serial);
    return "hid#vid_7d3e&pid_4e9d#" + lower(serial);
}

bool bus::plug(std::string& error)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!listeners_.empty())
        return true;
    mkdir(dir_.c_str(), 0755);
    for (interface_kind k : kinds_) {
        std::string path = dir_ + "/" + socket_name(k, serial_);
        int fd = listen_unix(path, SOCK_SEQPACKET, error);
        if (fd < 0) {
            for (auto& l : listeners_) {
                close(l.fd);
                unlink(l.path.c_str());
            }
            listeners_.clear();
            return false;
        }
        listeners_.push_back({k, fd, path});
    }
    ++generation_;
    return true;
}

void bus::unplug()
{
    token_.power_loss();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : listeners_) {
        unlink(l.path.c_str());
        close(l.fd);
    }
    listeners_.clear();
    ++generation_;
    for (auto& c : connections_)
        shutdown(c.second, SHUT_RDWR);
}

bool bus::plugged()
{
    std::lock_guard<std::mutex> lock(mu_);
    return !listeners_.empty();
}

std::vector<int> bus::listeners(unsigned& generation)
{
    std::lock_guard<std::mutex> lock(mu_);
    generation = generation_;
    std::vector<int> fds;
    for (auto& l : listeners_)
        fds.push_back(l.fd);
    return fds;
}

void bus::accept_on(int fd, unsigned generation)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_)
        return;
    for (auto& l : listeners_) {
        if (l.fd != fd)
            continue;
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        if (connections_.size() >= max_connections) {
            close(c);
            return;
        }
        unsigned long id = next_id_++;
        connections_[id] = c;
        ++threads_;
        interface_kind kind = l.kind;
        try {
            std::thread(&bus::serve, this, c, kind, id).detach();
        } catch (...) {
            connections_.erase(id);
            --threads_;
            close(c);
        }
        return;
    }
}

void bus::serve(int fd, interface_kind kind, unsigned long id)
{
    std::unique_ptr<link> lk = make_link(kind, token_, faults_);
    bytes buf(max_message);
    unsigned interval = faults_.interval_us();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, poll_ms);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || static_cast<size_t>(n) > buf.size())
            break;                                  // closed, failed or oversized
        sleep_us(interval);                         // the report travelling in
        link_output out;
        if (!lk->handle(buf.data(), static_cast<size_t>(n), out))
            break;
        if (out.unplug) {
            unplug();                               // closes this connection too
            break;
        }
        if (out.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
        bool ok = true;
        for (const auto& m : out.messages) {
            sleep_us(interval);                     // each report travelling out
            if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) {
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(id);
    close(fd);
    --threads_;
    idle_.notify_all();
}

bool bus::shut_down()
{
    unplug();
    std::unique_lock<std::mutex> lock(mu_);
    return idle_.wait_for(lock, std::chrono::seconds(10), [this] { return threads_ == 0; });
}

} // namespace r5::vtoken
