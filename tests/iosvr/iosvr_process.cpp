// Child-process control of r5iosvr for tests.
#include "iosvr_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace r5::test {

namespace {

// The R5IOSVR environment variable wins when it is non-empty. Otherwise the path built in as
// R5IOSVR_BUILT is used, and without that a std::runtime_error is thrown.
std::string iosvr_binary() {
    const char *p = std::getenv("R5IOSVR");
    if (p != nullptr && p[0] != '\0')
        return p;
#ifdef R5IOSVR_BUILT
    // The build's own program, for runs outside the registered environment.
    return R5IOSVR_BUILT;
#else
    throw std::runtime_error("R5IOSVR is not set");
#endif
}

// argv is built before the fork, so the child only execs. If execv fails, the child leaves with
// _exit(127), which skips the parent's exit handlers. The parent gets the child's pid, or -1 when
// fork fails.
pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    std::string bin = iosvr_binary();
    argv.push_back(const_cast<char *>(bin.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for pid up to timeout_ms; true with *status when it ended.
bool wait_child(pid_t pid, int timeout_ms, int *status) {
    // Polls every 10 ms, with waited counting sleeps rather than measured time. It gives up on a
    // waitpid error or once timeout_ms is reached.
    for (int waited = 0;; waited += 10) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 || waited >= timeout_ms)
            return false;
        ::usleep(10 * 1000);
    }
}

}  // namespace

int connect_seqpacket(const std::string &path) {
    sockaddr_un addr{};
    // The path plus its NUL must fit in sun_path, so a path exactly as long as the field is also
    // refused.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

iosvr_process::iosvr_process(const std::string &socket_path, const std::string &bus_dir)
    : socket_(socket_path) {
    pid_ = spawn({"--socket", socket_path, "--bus", bus_dir});
    if (pid_ < 0)
        throw std::runtime_error("cannot start r5iosvr");
    // Retries for up to 15000 ms in 10 ms steps. A child that has already exited is reaped here,
    // and pid_ is cleared so stop() will not signal a reaped pid.
    for (int waited = 0; waited < 15000; waited += 10) {
        int fd = connect_seqpacket(socket_);
        if (fd >= 0) {
            ::close(fd);  // an exchange without a request: the service just drops it
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("r5iosvr ended at start");
        }
        ::usleep(10 * 1000);
    }
    // Kills the child before throwing, so no service is left running.
    stop();
    throw std::runtime_error("r5iosvr did not come up");
}

iosvr_process::~iosvr_process() {
    if (pid_ > 0)
        stop();
}

// Sends SIGTERM and allows 10000 ms; after that it sends SIGKILL and waits without limit. pid_ is
// reset, so a second call returns -1 and the destructor does nothing.
int iosvr_process::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    if (!wait_child(pid_, 10000, &status)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
}

// Only a normal exit yields a code. A child ended by a signal, or killed here after the time-out,
// gives -1.
int run_iosvr(const std::vector<std::string> &args, int timeout_ms) {
    pid_t pid = spawn(args);
    if (pid < 0)
        return -1;
    int status = 0;
    if (!wait_child(pid, timeout_ms, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// reply is emptied first, so it holds data only for a reply result. Failure to connect or send, a
// poll time-out and a recv error all give failed. A zero-length recv means the service closed the
// connection. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A packet longer than the
// 70000-byte buffer would be cut.
exchange_status raw_exchange(const std::string &path, const std::vector<uint8_t> &msg,
                             std::vector<uint8_t> &reply, int timeout_ms) {
    reply.clear();
    int fd = connect_seqpacket(path);
    if (fd < 0)
        return exchange_status::failed;
    exchange_status result = exchange_status::failed;
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) == 1) {
            std::vector<uint8_t> buf(70000);
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                buf.resize(static_cast<size_t>(n));
                reply = std::move(buf);
                result = exchange_status::reply;
            } else if (n == 0) {
                result = exchange_status::closed;
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace r5::test
