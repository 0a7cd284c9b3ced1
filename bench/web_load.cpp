// r5webload: hostile and ordinary load on a running R5Plugind32, for the
// figures of bench/web_figures.sh. It measures, it checks nothing.
//
//   r5webload hold --port P [--tls-port T] [--idle N] [--slow M] [--seconds S]
//                  [--pid PID] [--tls-idle-handshake]
//     Holds N idle connections (connected, nothing sent; with
//     --tls-idle-handshake the TLS ones finish their handshake first) and M
//     slow clients (a request head sent one header line every 3 s) on each
//     listener, opening again any the service ends, for S seconds. Meanwhile
//     it asks QuibexGetVersion on a new connection every 100 ms, on each
//     listener in turn, and samples the service's resident size (VmRSS of
//     PID). Prints the latencies (median, 99th percentile, largest), the
//     wrong or missing answers, and the largest resident size.
//
//   r5webload random --port P --bus DIR [--length N] [--count K]
//     QuibexGenRandom of N bytes K times directly on the library (the token
//     on the bus DIR, opened without a PIN) and K times through the service
//     over one keep-alive connection, in alternating blocks; prints both
//     medians and their difference.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/quibex_api.h"
#include "platform/unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Request body of the probe in `hold`: a form field whose value is JSON, sent as text/plain; a
// reply counts as right only when it carries the version string matched further down.
const char version_body[] = "json={\"function\":\"QuibexGetVersion\"}";

// Turns "--name value" pairs into a map keyed without the dashes; a flag followed by another "--"
// word or by nothing gets "1", and words not starting with "--" are skipped. Example: "--idle 10
// --tls-idle-handshake" gives idle="10", tls-idle-handshake="1"; a later repeat of a name
// overwrites the earlier value.
std::map<std::string, std::string> options(int argc, char **argv, int first) {
    std::map<std::string, std::string> o;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.compare(0, 2, "--") != 0)
            continue;
        if (i + 1 < argc && std::string(argv[i + 1]).compare(0, 2, "--") != 0)
            o[a.substr(2)] = argv[++i];
        else
            o[a.substr(2)] = "1";
    }
    return o;
}

// A missing option gives the fallback, but a present non-numeric value gives 0, because atoi
// returns 0 when no digits lead.
int number(const std::map<std::string, std::string> &o, const char *name, int fallback) {
    auto it = o.find(name);
    return it == o.end() ? fallback : std::atoi(it->second.c_str());
}

// Connects to the loopback address only; a failed socket or connect gives an empty fd, which
// callers see through conn::ok. TCP_NODELAY makes small request pieces leave at once instead of
// waiting for earlier bytes to be acknowledged, which would add to the measured latency.
r5::platform::unique_fd connect_to(int port) {
    r5::platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return r5::platform::unique_fd();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Without keep-alive the "Connection: close" header asks the service to close after replying, so
// read_reply can also stop at the peer's close; Content-Length counts the body's bytes.
std::string post_request(const std::string &body, bool keep_alive) {
    return "POST /R5_Client HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
           std::string(keep_alive ? "" : "Connection: close\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One connection, plain or TLS.
class conn {
public:
    // Only the TCP connect happens here; a TLS connection gets its SSL object bound to the socket
    // but no handshake, so callers must call handshake before send. If the connect failed, no SSL
    // object is made.
    conn(int port, SSL_CTX *tls) : fd_(connect_to(port)) {
        if (!fd_ || tls == nullptr)
            return;
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, fd_.get());
    }
    ~conn() {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
    }
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    // Reports only whether the TCP connect succeeded, not whether a handshake did.
    bool ok() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // A plain connection has nothing to negotiate and counts as handshaken.
    bool handshake() { return ssl_ == nullptr || SSL_connect(ssl_) == 1; }
    // One write call must take the whole string; a short write counts as failure. MSG_NOSIGNAL
    // keeps a write to a closed peer from raising SIGPIPE; the TLS path relies on main ignoring
    // that signal instead.
    bool send(const std::string &s) {
        if (ssl_ != nullptr)
            return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
        return ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Reads one response whose body ends with the last chunk (or until the
    // peer closes); empty on failure.
    std::string read_reply(int timeout_ms = 10000) {
        // Reads until the buffer holds the last-chunk marker "0\r\n\r\n". SSL_pending is checked
        // before polling because bytes OpenSSL has already decrypted do not make the socket
        // readable again. A poll timeout or error returns empty even if part of a reply arrived,
        // while a close or read error returns whatever was gathered so far.
        std::string wire;
        char buf[8192];
        while (wire.find("0\r\n\r\n") == std::string::npos) {
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (::poll(&p, 1, timeout_ms) <= 0)
                    return std::string();
            }
            int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf))
                                    : static_cast<int>(::recv(fd_.get(), buf, sizeof(buf), 0));
            if (n <= 0)
                break;
            wire.append(buf, static_cast<size_t>(n));
        }
        return wire;
    }
    // True when the peer has ended the connection (without blocking).
    bool ended() {
        // A zero timeout makes this a check, not a wait: no readable event means the peer has not
        // closed.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char buf[512];
        // MSG_PEEK leaves any bytes in place for a later read; 0 means an orderly close and a
        // negative value an error, while waiting data means the connection is still live. On TLS
        // connections this peeks at raw ciphertext, which is enough to tell a close.
        ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
        return n <= 0;
    }

private:
    r5::platform::unique_fd fd_;
    SSL *ssl_ = nullptr;
};

// Reads "/proc/PID/status" and parses the "VmRSS:" line, whose number is in KiB; atol skips the
// spaces after the colon, so "VmRSS:   12345 kB" gives 12345. An unreadable file or a missing line
// gives -1.
long resident_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Takes the vector by value so sorting leaves the caller's samples untouched. The index is rounded
// to the nearest rank: with 100 samples, p=0.99 gives 0.99*99+0.5=98.51, so index 98; with 4
// samples, p=0.5 gives 2, the upper of the two middle values. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Raises the soft descriptor limit to the hard limit; the defaults hold 2000 idle and 256 slow
// connections per listener, 4512 descriptors with both listeners. A failure is ignored, and later
// connects then fail and show up as unheld.
void raise_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// One group of held connections of one kind (idle or slow) on one listener, plus a count of the
// slots opened again.
struct held_set {
    int port;
    SSL_CTX *tls;
    bool slow;
    bool handshake;
    std::vector<std::unique_ptr<conn>> conns;
    size_t reopened = 0;

    // Returns the connection even when connecting or handshaking failed, so the slot stays in the
    // vector and the keeper retries it on its next pass. Slow TLS clients always finish the
    // handshake, since their request lines must be encrypted; idle ones only with
    // --tls-idle-handshake. The slow request head is never ended by a blank line, so the service
    // keeps waiting for more headers.
    std::unique_ptr<conn> open_one() {
        auto c = std::make_unique<conn>(port, tls);
        if (!c->ok())
            return c;
        if ((slow || handshake) && !c->handshake())
            return c;
        if (slow)
            c->send("POST /R5_Client HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        return c;
    }
};

int hold(const std::map<std::string, std::string> &o) {
    const int port = number(o, "port", 51111);
    const int tls_port = number(o, "tls-port", 0);
    const int idle = number(o, "idle", 2000);
    const int slow = number(o, "slow", 256);
    const int seconds = number(o, "seconds", 30);
    const int pid = number(o, "pid", 0);
    const bool idle_handshake = o.count("tls-idle-handshake") != 0;

    // A single client context is shared by every TLS connection, held and probing alike.
    SSL_CTX *tls = SSL_CTX_new(TLS_client_method());
    std::vector<held_set> sets;
    // Set fields in order: port, context, slow, handshake, connections, reopened count; the TLS
    // sets exist only when --tls-port is given.
    sets.push_back({port, nullptr, false, false, {}, 0});
    sets.push_back({port, nullptr, true, false, {}, 0});
    if (tls_port != 0) {
        sets.push_back({tls_port, tls, false, idle_handshake, {}, 0});
        sets.push_back({tls_port, tls, true, false, {}, 0});
    }
    // All connections are opened before the keeper starts and before any latency is timed.
    for (auto &s : sets) {
        int n = s.slow ? slow : idle;
        for (int i = 0; i < n; ++i)
            s.conns.push_back(s.open_one());
    }

    // Set once by the main thread when the timed loop ends; the keeper checks it on every pass and
    // before every connection.
    std::atomic<bool> done{false};
    std::mutex m;
    // While it runs, the keeper is the only thread touching `sets`; the main thread reads them
    // only after join.
    std::thread keeper([&] {
        // Slow clients send a line every 3 s; ended connections are opened
        // again so that the count holds.
        int line = 0;
        auto next_line = clock_type::now();
        while (!done) {
            // next_line advances from its own previous value, so a late pass does not shift the
            // schedule; with the 1 s sleep, roughly every third pass sends a line.
            bool send_line = clock_type::now() >= next_line;
            if (send_line)
                next_line += std::chrono::seconds(3);
            for (auto &s : sets) {
                for (auto &c : s.conns) {
                    // Only the inner loop is left here, but every later set's loop breaks at once
                    // too, so the pass ends quickly.
                    if (done)
                        break;
                    // A slot that never connected is opened again and counted too, alongside those
                    // the service closed.
                    if (!c->ok() || c->ended()) {
                        c = s.open_one();
                        ++s.reopened;
                        continue;
                    }
                    if (s.slow && send_line)
                        c->send("X-Slow-" + std::to_string(line) + ": x\r\n");
                }
            }
            // The counter grows every pass, so each sent header has a name not used before on that
            // connection.
            ++line;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    // The first sample is taken before any probe; it stays -1 when no --pid is given.
    long max_rss = pid != 0 ? resident_kib(pid) : -1;
    std::vector<double> plain_ms, tls_ms;
    int wrong = 0;
    auto end = clock_type::now() + std::chrono::seconds(seconds);
    bool use_tls = false;
    // Each probe times a new connection from connect through handshake, request and full reply. A
    // failed or timed-out probe still adds its elapsed time, up to the 10 s read timeout, and
    // counts as wrong.
    while (clock_type::now() < end) {
        int target = use_tls ? tls_port : port;
        auto t0 = clock_type::now();
        conn c(target, use_tls ? tls : nullptr);
        std::string reply;
        if (c.ok() && c.handshake() && c.send(post_request(version_body, false)))
            reply = c.read_reply();
        double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        // The match depends on the service's exact JSON spacing around the colon.
        if (reply.find("\"outData\" : \"1.0.0.0\"") == std::string::npos)
            ++wrong;
        (use_tls ? tls_ms : plain_ms).push_back(ms);
        if (pid != 0)
            max_rss = std::max(max_rss, resident_kib(pid));
        // Probes alternate between listeners only when a TLS port was given; otherwise all go to
        // the plain port.
        if (tls_port != 0)
            use_tls = !use_tls;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    keeper.join();

    // Counts slots whose TCP connect succeeded at the end, not whether their TLS handshake did.
    size_t held = 0, reopened = 0;
    for (auto &s : sets) {
        for (auto &c : s.conns)
            if (c->ok())
                ++held;
        reopened += s.reopened;
    }
    std::printf("held connections: %zu (idle %d and slow %d per listener), opened again after the service "
                "ended them: %zu\n",
                held, idle, slow, reopened);
    // Empty sample sets report zeros, since percentile returns 0 and the largest is guarded.
    auto report = [](const char *name, const std::vector<double> &v) {
        std::printf("%s GetVersion on a new connection: %zu requests, median %.2f ms, p99 %.2f ms, largest "
                    "%.2f ms\n",
                    name, v.size(), percentile(v, 0.5), percentile(v, 0.99),
                    v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    };
    report("HTTP ", plain_ms);
    if (tls_port != 0)
        report("HTTPS", tls_ms);
    std::printf("wrong or missing answers: %d\n", wrong);
    if (pid != 0)
        std::printf("largest resident size of the service: %.1f MiB\n",
                    static_cast<double>(max_rss) / 1024.0);
    // Ends every held connection, freeing its SSL object, before the shared context is freed.
    sets.clear();
    SSL_CTX_free(tls);
    return 0;
}

int random_compare(const std::map<std::string, std::string> &o) {
    const int port = number(o, "port", 51111);
    const int length = number(o, "length", 16);
    const int count = number(o, "count", 2000);
    auto bus = o.find("bus");
    if (bus == o.end()) {
        std::fprintf(stderr, "r5webload random: --bus DIR is needed\n");
        return 2;
    }
    ::setenv("R5_VDEV_DIR", bus->second.c_str(), 1);

    uint32_t devices = 0;
    // The token taken is the first one listed, fetched by index 1.
    if (QuibexFindDevice(&devices) != 0 || devices == 0) {
        std::fprintf(stderr, "r5webload random: no token on %s\n", bus->second.c_str());
        return 1;
    }
    char uid[512] = {0};
    void *handle = nullptr;
    if (QuibexGetUID(1, uid) != 0 || QuibexOpen(uid, "", QUIBEX_OPEN_WITHOUT_PIN, &handle) != 0) {
        std::fprintf(stderr, "r5webload random: the token does not open\n");
        return 1;
    }
    // Sixteen bytes beyond the requested length leave room past what GenRandom writes.
    std::vector<unsigned char> out(static_cast<size_t>(length) + 16);
    // The service is asked for the same token's UID, so both paths draw from one device.
    const std::string body = "json={\"function\":\"QuibexGenRandom\",\"keyUID\":\"" + std::string(uid) +
                             "\",\"inDataLen\":" + std::to_string(length) + "}";
    const std::string request = post_request(body, true);
    conn http(port, nullptr);
    if (!http.ok()) {
        std::fprintf(stderr, "r5webload random: no service on port %d\n", port);
        return 1;
    }
    // The service lists the token, then opens it on first use of its UID;
    // both paths are warmed up.
    http.send(post_request("json={\"function\":\"QuibexFindDevice\"}", true));
    http.read_reply();
    // Twenty untimed rounds of each path come before measuring; their results are not checked.
    for (int i = 0; i < 20; ++i) {
        QuibexGenRandom(handle, static_cast<uint32_t>(length), out.data());
        http.send(request);
        http.read_reply();
    }
    std::vector<double> direct, served;
    int failures = 0;
    // Count is rounded up to whole blocks: count 120 runs blocks at 0, 50 and 100, so 150 calls on
    // each path. Alternating blocks spread any drift in the token's speed over both paths.
    const int block = 50;
    for (int done = 0; done < count; done += block) {
        for (int i = 0; i < block; ++i) {
            auto t0 = clock_type::now();
            uint32_t st = QuibexGenRandom(handle, static_cast<uint32_t>(length), out.data());
            // Library and service failures share one counter, and only the very first failure of
            // either kind is printed.
            if (st != 0 && failures++ == 0)
                std::fprintf(stderr, "r5webload random: the library answered 0x%08X\n", st);
            direct.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        }
        for (int i = 0; i < block; ++i) {
            auto t0 = clock_type::now();
            std::string reply;
            if (http.send(request))
                reply = http.read_reply();
            // The time is recorded even when send failed, so a broken connection shows up as fast
            // failures.
            served.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            // An empty or error reply lacks this exact text and counts as a failure.
            if (reply.find("\"errorCode\" : 0") == std::string::npos && failures++ == 0)
                std::fprintf(stderr, "r5webload random: the service answered %s\n", reply.c_str());
        }
    }
    QuibexClose(handle);
    // The added cost is the difference of the two medians, not a median of paired differences.
    double d = percentile(direct, 0.5), s = percentile(served, 0.5);
    std::printf(
        "QuibexGenRandom of %d bytes, %zu calls each: library median %.3f ms, over HTTP median %.3f ms, "
        "added %.3f ms; failures %d\n",
        length, direct.size(), d, s, s - d, failures);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    ::signal(SIGPIPE, SIG_IGN);
    raise_limit();
    if (argc < 2) {
        std::fprintf(stderr, "usage: r5webload hold|random [options] (see the source's head comment)\n");
        return 2;
    }
    std::string mode = argv[1];
    // Options start after the mode word.
    auto o = options(argc, argv, 2);
    if (mode == "hold")
        return hold(o);
    if (mode == "random")
        return random_compare(o);
    std::fprintf(stderr, "r5webload: unknown mode %s\n", mode.c_str());
    return 2;
}
