/*
 * Starts the service binary as a child process and gives the tests HTTP clients and a response
 * parser. The plugin_process constructor forks, sends the child's stdout and stderr to files in
 * output_dir, sets its directory and environment, and executes the binary; running, wait_exit and
 * signal_and_wait reap it with waitpid and keep its exit code, and the destructor kills a child
 * still alive. Output is read by rereading those files. raw_http sends bytes over a loopback
 * socket, reads until the peer closes and hands them to parse_http_response, while post_json_tls
 * uses cpp-httplib over HTTPS.
 */
#include "plugin_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace r5::test {

namespace {

// A file that cannot be opened gives an empty string, which the output waits treat as no output
// yet.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Probes by binding and closing at once, so true only means the port was free at that moment; a
// failed socket() counts as not free.
bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    int yes = 1;  // as the service binds: connections in TIME_WAIT do not count
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// A non-empty R5PLUGIND wins, then the path built in at compile time; with neither it throws.
std::string plugind_binary() {
    const char *p = std::getenv("R5PLUGIND");
    if (p != nullptr && p[0] != '\0')
        return p;
#ifdef R5PLUGIND_BUILT
    return R5PLUGIND_BUILT;
#else
    throw std::runtime_error("R5PLUGIND is not set");
#endif
}

// Only a compile-time value exists; plugin_options defaults cert_file to this, so creating
// plugin_options throws when it is not built in.
std::string test_certificate() {
#ifdef R5_TEST_CERT
    return R5_TEST_CERT;
#else
    throw std::runtime_error("no test certificate");
#endif
}

std::string source_dir() {
#ifdef R5_SOURCE_DIR
    return R5_SOURCE_DIR;
#else
    throw std::runtime_error("no source directory");
#endif
}

// The parent returns right after fork without waiting for the program to be ready; tests wait with
// wait_for_output. In the child every failure ends in _exit(127), which the parent then sees as
// exit code 127.
plugin_process::plugin_process(plugin_options opts) : opts_(std::move(opts)) {
    if (opts_.binary.empty())
        opts_.binary = plugind_binary();
    std::string out_path = opts_.output_dir + "/stdout.txt";
    std::string err_path = opts_.output_dir + "/stderr.txt";
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Truncated on each start so out() and err() show only this run.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit rather than exit, so stdio buffers and atexit handlers copied from the parent do
        // not run a second time.
        if (out < 0 || err < 0)
            ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!opts_.work_dir.empty() && ::chdir(opts_.work_dir.c_str()) != 0)
            ::_exit(127);
        if (!opts_.bus_dir.empty())
            ::setenv("R5_VDEV_DIR", opts_.bus_dir.c_str(), 1);
        // The token lock of this run is its own: other tests on the machine
        // hold theirs without holding this one up.
        ::setenv("R5_MUTEX_NAMESPACE", opts_.output_dir.c_str(), 1);
        // Nothing of the user's own service reaches the program under test.
        ::setenv("XDG_CONFIG_HOME", opts_.output_dir.c_str(), 1);
        // Variables the runner's own environment might carry are removed first and set only from
        // the options; env entries are applied last, so they override everything above.
        for (const char *name : {"R5_ALLOWED_ORIGINS", "R5_DEBUG", "R5_CERT_FILE", "R5_WWW_DIR"})
            ::unsetenv(name);
        if (!opts_.cert_file.empty())
            ::setenv("R5_CERT_FILE", opts_.cert_file.c_str(), 1);
        if (!opts_.www_dir.empty())
            ::setenv("R5_WWW_DIR", opts_.www_dir.c_str(), 1);
        for (const auto &kv : opts_.env)
            ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        // argv[0] is the binary path, and the pointers refer to opts_'s strings, which live until
        // execv replaces the process.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(opts_.binary.c_str()));
        for (auto &a : opts_.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(opts_.binary.c_str(), argv.data());
        ::_exit(127);
    }
}

// SIGKILL stops a child still running without any shutdown of its own.
plugin_process::~plugin_process() {
    if (running())
        signal_and_wait(SIGKILL);
}

// Polls with WNOHANG: 0 means still running; the child's pid means it ended, and its exit code is
// kept, or -1 after death by a signal. Any result but 0 clears pid_, so later calls answer false
// without calling waitpid again.
bool plugin_process::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    if (r == pid_)
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

// Rereads the output file every 20 ms; once the child has ended or the deadline has passed it
// reads one last time, so text written just before exit still counts.
bool plugin_process::wait_for_output(const std::string &needle, bool on_stderr, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text = on_stderr ? err() : out();
        if (text.find(needle) != std::string::npos)
            return true;
        if (!running() || std::chrono::steady_clock::now() > deadline)
            return (on_stderr ? err() : out()).find(needle) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gives -1 on time-out with the child still running, the same value as for death by a signal.
int plugin_process::wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

// Blocks in waitpid with no time limit, so the signal must end the process; with no child left it
// returns the code kept earlier.
int plugin_process::signal_and_wait(int sig) {
    if (pid_ <= 0)
        return exit_code_;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
}

// Reads the file fresh on each call, so it shows what the child has written so far.
std::string plugin_process::out() const { return read_file(opts_.output_dir + "/stdout.txt"); }

std::string plugin_process::err() const { return read_file(opts_.output_dir + "/stderr.txt"); }

// Tries up to 200 random ports from low to high − 1, 20000 to 31999 by default, and needs p + 10
// free too, the port the TLS listener uses; throws when no pair is found.
int pick_port_pair(int low, int high) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> dist(low, high - 1);
    for (int i = 0; i < 200; ++i) {
        int p = dist(gen);
        if (port_free(p) && port_free(p + 10))
            return p;
    }
    throw std::runtime_error("no free port pair");
}

// ok stays false unless the whole response was parsed: no blank line after the head, a status line
// other than HTTP/1.1 or a cut chunked body each return early with what was read.
http_response parse_http_response(const std::string &wire) {
    http_response r;
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    r.head = wire.substr(0, end);
    r.raw_body = wire.substr(end + 4);
    std::istringstream lines(r.head);
    std::string line;
    std::getline(lines, line);
    if (line.compare(0, 9, "HTTP/1.1 ") != 0)
        return r;
    // atoi reads the code after "HTTP/1.1 " and stops at the space before the reason phrase.
    r.status = std::atoi(line.c_str() + 9);
    // Each header line loses its CR and the spaces after the colon; names are lower-cased, and a
    // repeated name keeps its last value.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        r.headers[name] = value;
    }
    auto te = r.headers.find("transfer-encoding");
    if (te != r.headers.end() && te->second == "chunked") {
        size_t pos = 0;
        for (;;) {
            size_t eol = r.raw_body.find("\r\n", pos);
            if (eol == std::string::npos)
                return r;
            // Chunk sizes are hex, and strtoul stops at the first non-hex character: "12C" gives
            // 300.
            size_t size = std::strtoul(r.raw_body.substr(pos, eol - pos).c_str(), nullptr, 16);
            pos = eol + 2;
            if (size == 0) {
                // ok only when the zero chunk is followed directly by the blank line, so trailers
                // or a cut end leave ok false.
                r.ok = r.raw_body.compare(pos, 2, "\r\n") == 0;
                return r;
            }
            // The chunk data and its CRLF must both have arrived, otherwise the body stays cut and
            // ok false.
            if (pos + size + 2 > r.raw_body.size())
                return r;
            r.body += r.raw_body.substr(pos, size);
            pos += size + 2;
        }
    }
    r.body = r.raw_body;
    r.ok = true;
    return r;
}

// A failed connect gives a response with ok false. send may take only part of the buffer, hence
// the loop; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and the reply is
// read even after a failed send, so an early refusal such as 413 reaches the test.
http_response raw_http(int port, const std::string &request) {
    int fd = connect_loopback(port);
    if (fd < 0)
        return http_response{};
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string wire = read_until_close(fd);
    ::close(fd);
    return parse_http_response(wire);
}

// The JSON text follows "json=" without URL encoding, as the service reads the body verbatim.
std::string json_post_request(const std::string &uri, const std::string &json_text) {
    std::string body = "json=" + json_text;
    return "POST " + uri +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string post_json(int port, const std::string &json_text, const std::string &uri) {
    return raw_http(port, json_post_request(uri, json_text)).body;
}

// Any response sets ok, whatever its status; header names are lower-cased as in
// parse_http_response, but head and raw_body stay empty since cpp-httplib hands over only the
// decoded body.
http_response post_json_tls(int port, const std::string &json_text, const std::string &uri,
                            const tls_options &opts) {
    http_response r;
    httplib::SSLClient cli(opts.host, port);
    if (opts.ca_file.empty()) {
        cli.enable_server_certificate_verification(false);
    } else {
        cli.set_ca_cert_path(opts.ca_file.c_str());
        cli.enable_server_certificate_verification(true);
    }
    cli.set_read_timeout(20, 0);
    httplib::Headers headers(opts.headers.begin(), opts.headers.end());
    auto res = cli.Post(uri.c_str(), headers, "json=" + json_text, "application/x-www-form-urlencoded");
    if (!res)
        return r;
    r.ok = true;
    r.status = res->status;
    for (const auto &h : res->headers) {
        std::string name = h.first;
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = h.second;
    }
    r.body = res->body;
    return r;
}

// SOCK_CLOEXEC keeps the socket out of programs the tests start later, where an inherited copy
// would keep the connection open.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The time-out applies to each wait for data, not to the whole read; a poll error or time-out ends
// the read with whatever arrived.
std::string read_until_close(int fd, int timeout_ms) {
    std::string wire;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        wire.append(buf, static_cast<size_t>(n));
    }
    return wire;
}

}  // namespace r5::test
