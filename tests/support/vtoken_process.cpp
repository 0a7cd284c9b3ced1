// Child-process control of r5vtoken for tests.
#include "vtoken_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace r5::test {

namespace {

// Start-up may take up to 15 s; each wait for a process to end takes up to 10 s.
constexpr int start_timeout_ms = 15000;
constexpr int stop_timeout_ms = 10000;

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Opens a Unix socket of the given type to path; owns nothing on failure.
r5::platform::unique_fd connect_unix(const std::string &path, int type) {
    sockaddr_un addr{};
    // sun_path must hold the path and its NUL, so a path of sizeof(sun_path) characters or more is
    // refused rather than cut short.
    if (path.size() >= sizeof(addr.sun_path))
        return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    r5::platform::unique_fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    // On socket or connect failure an empty unique_fd is returned; the failed socket closes
    // itself.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return {};
    return fd;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A probe only: the connection is dropped as soon as the temporary descriptor goes.
bool can_connect(const std::string &path, int type) { return connect_unix(path, type).valid(); }

// Matches whole comma-separated items only. Example: list "hid,disk", kind "disk": the first item
// "hid" fails, start becomes 4, no comma follows so comma is 8, and the item from 4 of length 4
// matches. "hid-whole" does not match kind "hid".
bool has_interface(const std::string &list, const std::string &kind) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        if (list.compare(start, comma - start, kind) == 0)
            return true;
        start = comma + 1;
    }
    return false;
}

// Waits for pid to end within timeout_ms; returns the waitpid status or -1.
int wait_child(pid_t pid, int timeout_ms) {
    // Polls with WNOHANG every 5 ms rather than blocking, so it can give up at the deadline; the
    // child may still be running when -1 is returned.
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (now_ms() > deadline)
            return -1;
        sleep_ms(5);
    }
}

// With out_fd at -1 the child keeps the test's own standard output and error.
pid_t spawn(const std::vector<std::string> &args, int out_fd) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (out_fd >= 0) {
            // Output and error share one descriptor, so the caller gets them interleaved in one
            // stream.
            dup2(out_fd, 1);
            dup2(out_fd, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

// ---- temp_dir ------------------------------------------------------------

std::string vtoken_binary() {
    const char *p = std::getenv("R5VTOKEN");
    // An empty value counts as unset.
    if (p == nullptr || *p == '\0')
        throw std::runtime_error("R5VTOKEN is not set: the path of the r5vtoken binary");
    return p;
}

// Only the serial part of the name varies, and it is lower-cased.
std::string hid_socket_name(const std::string &serial) { return "hid#vid_7d3e&pid_4e9d#" + lower(serial); }

std::string disk_socket_name(const std::string &serial) {
    return "usbstor#disk&ven_quibex&prod_r5&rev_1.00#" + lower(serial);
}

// ---- vtoken_process ------------------------------------------------------

vtoken_process::vtoken_process(vtoken_options opts) : opts_(std::move(opts)) {
    // A private directory is made only when at least one of the three paths is missing; paths the
    // caller gave are used as they are and are not removed by this object.
    if (opts_.bus_dir.empty() || opts_.state_file.empty() || opts_.control_path.empty()) {
        std::string tmpl = "/tmp/r5vt.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        private_dir_ = buf.data();
        if (opts_.bus_dir.empty()) {
            opts_.bus_dir = private_dir_ + "/bus";
            // Only the bus directory is created here; the state file and control socket are just
            // named inside the private directory.
            mkdir(opts_.bus_dir.c_str(), 0700);
        }
        if (opts_.state_file.empty())
            opts_.state_file = private_dir_ + "/state";
        if (opts_.control_path.empty())
            opts_.control_path = private_dir_ + "/control.sock";
    }
    // A constructor that throws runs no destructor, so the private directory is removed here
    // before the exception goes on.
    try {
        start();
    } catch (...) {
        if (!private_dir_.empty())
            remove_tree(private_dir_);
        throw;
    }
}

vtoken_process::~vtoken_process() {
    // The same SIGTERM, then SIGKILL after 10 s, as stop(), so no token process outlives its
    // object.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (wait_child(pid_, stop_timeout_ms) < 0) {
            kill(pid_, SIGKILL);
            wait_child(pid_, stop_timeout_ms);
        }
        pid_ = -1;
    }
    if (!private_dir_.empty())
        remove_tree(private_dir_);
}

std::vector<std::string> vtoken_process::arguments() const {
    // vtoken_binary() is read on each call, so arguments() also throws when R5VTOKEN is unset.
    std::vector<std::string> args = {vtoken_binary(),  "--state",   opts_.state_file,  "--bus",
                                     opts_.bus_dir,    "--serial",  opts_.serial,      "--interfaces",
                                     opts_.interfaces, "--control", opts_.control_path};
    // Zero leaves the option off the command line.
    if (opts_.report_interval_us != 0) {
        args.push_back("--report-interval-us");
        args.push_back(std::to_string(opts_.report_interval_us));
    }
    args.insert(args.end(), opts_.extra_args.begin(), opts_.extra_args.end());
    return args;
}

void vtoken_process::start() {
    // A running process is left as it is.
    if (pid_ > 0)
        return;
    pid_ = spawn(arguments(), -1);
    wait_ready();
}

void vtoken_process::wait_ready() {
    long long deadline = now_ms() + start_timeout_ms;
    for (;;) {
        int status = 0;
        // Checking for an exit first means a token that fails at once is reported with its status
        // instead of after the full 15 s wait.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("r5vtoken exited during start-up (status " + std::to_string(status) +
                                     ")");
        }
        // Ready means the control socket accepts a stream connection and every interface socket
        // from socket_paths() accepts a seqpacket connection; each probe connects and drops the
        // connection.
        bool ready = can_connect(opts_.control_path, SOCK_STREAM);
        for (const auto &p : socket_paths())
            ready = ready && can_connect(p, SOCK_SEQPACKET);
        if (ready)
            return;
        // On time-out the child is killed and reaped so no stray token remains, and pid_ is
        // cleared before the throw.
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            wait_child(pid_, stop_timeout_ms);
            pid_ = -1;
            throw std::runtime_error("r5vtoken did not open its sockets in time");
        }
        sleep_ms(5);
    }
}

int vtoken_process::stop() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    // -1 means no exit within 10 s; the process is then killed, but stop() still returns -1 rather
    // than the killed process's status.
    int status = wait_child(pid_, stop_timeout_ms);
    if (status < 0) {
        kill(pid_, SIGKILL);
        wait_child(pid_, stop_timeout_ms);
    }
    pid_ = -1;
    return status;
}

void vtoken_process::kill9() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    wait_child(pid_, stop_timeout_ms);
    pid_ = -1;
}

void vtoken_process::restart() {
    // stop() does nothing when the token is not running, so restart() also starts a stopped token.
    stop();
    start();
}

std::string vtoken_process::control(const std::string &line) {
    // Each call opens a new connection, closed when fd goes out of scope.
    const r5::platform::unique_fd fd = connect_unix(opts_.control_path, SOCK_STREAM);
    if (!fd)
        throw std::runtime_error("cannot connect to the control socket " + opts_.control_path);
    std::string msg = line + "\n";
    size_t off = 0;
    while (off < msg.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd.get(), msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("control write failed");
        off += static_cast<size_t>(n);
    }
    // Only the exact line "transcript" is a dump; "transcript on" gets a one-line answer.
    const bool multi_line = line == "transcript";
    std::string answer;
    // One 10 s deadline covers the whole answer, not each read.
    long long deadline = now_ms() + 10000;
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0 || poll(&p, 1, left) <= 0)
            throw std::runtime_error("no answer on the control socket to: " + line);
        char buf[4096];
        ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        // The peer closed the connection: the answer is whatever has arrived.
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
        // A dump ends when the answer is just "end\n" (nothing recorded) or ends with a line
        // "end"; a one-line answer ends at its first newline.
        if (multi_line ? (answer == "end\n" || ends_with(answer, "\nend\n"))
                       : answer.find('\n') != std::string::npos)
            break;
    }
    if (multi_line) {
        // The dump's lines without the closing "end" line.
        answer.resize(answer.size() >= 4 ? answer.size() - 4 : 0);
        if (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }
    size_t nl = answer.find('\n');
    // Anything after the first line end is dropped.
    if (nl != std::string::npos)
        answer.resize(nl);
    return answer;
}

std::string vtoken_process::hid_path() const { return opts_.bus_dir + "/" + hid_socket_name(opts_.serial); }

std::string vtoken_process::disk_path() const { return opts_.bus_dir + "/" + disk_socket_name(opts_.serial); }

std::vector<std::string> vtoken_process::socket_paths() const {
    std::vector<std::string> out;
    // The three HID variants share one socket name; "disk" adds a second socket.
    if (has_interface(opts_.interfaces, "hid") || has_interface(opts_.interfaces, "hid-whole") ||
        has_interface(opts_.interfaces, "hid-feature"))
        out.push_back(hid_path());
    if (has_interface(opts_.interfaces, "disk"))
        out.push_back(disk_path());
    return out;
}

// ---- run_vtoken ----------------------------------------------------------

run_result run_vtoken(const std::vector<std::string> &args, int timeout_ms) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const r5::platform::unique_fd output(pipefd[0]);
    r5::platform::unique_fd child_output(pipefd[1]);
    std::vector<std::string> full = {vtoken_binary()};
    full.insert(full.end(), args.begin(), args.end());
    pid_t pid = spawn(full, child_output.get());
    // Dropping the parent's copy of the write end lets the read below see end-of-file once the
    // child closes its own copies.
    child_output.reset();

    run_result result;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0)
            break;
        pollfd p{output.get(), POLLIN, 0};
        // A poll time-out or failure ends reading; a child still running is dealt with by the wait
        // below.
        if (poll(&p, 1, left) <= 0)
            break;
        char buf[1024];
        ssize_t n = read(output.get(), buf, sizeof(buf));
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    // The wait gets at least 100 ms even after the deadline. Example: 30 ms past it, deadline -
    // now is -30 and left becomes 100.
    int left = static_cast<int>(std::max<long long>(deadline - now_ms(), 100));
    int status = wait_child(pid, left);
    if (status < 0) {
        kill(pid, SIGKILL);
        wait_child(pid, stop_timeout_ms);
        // A child that does not end is killed, and the output so far comes back with exit_code -1.
        return result;
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace r5::test
