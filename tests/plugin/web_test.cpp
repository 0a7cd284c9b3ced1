// The running service as an attacker, a careless user and a browser meet
// it: what it serves from any working directory, the Host names and origins
// it answers to, preflights, hostile request heads, idle and slow clients,
// host-only functions while the token is slow, the access log, and TLS
// that a browser trusts.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/unique_fd.h"
#include "served_token.h"

namespace r5::test {

namespace {

const char version_json[] = "{\"function\":\"QuibexGetVersion\"}";

std::string version_reply() {
    return styled({{"errorCode", "0"},
                   {"function", jstr("QuibexGetVersion")},
                   {"outData", jstr("1.0.0.0")},
                   {"rtn", "0"}});
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A request with the given head lines (each without its line end) and body.
std::string request(const std::string &method, const std::string &uri, const std::vector<std::string> &lines,
                    const std::string &body = "") {
    std::string r = method + " " + uri + " HTTP/1.1\r\n";
    for (const auto &l : lines)
        r += l + "\r\n";
    return r + "\r\n" + body;
}

std::string json_body(const Json::Value &v) {
    Json::FastWriter w;
    return "json=" + w.write(v);
}

std::string length_line(const std::string &body) { return "Content-Length: " + std::to_string(body.size()); }

// True when the peer closes the connection (rather than nothing happening)
// within timeout_ms; what it sent meanwhile is dropped.
bool closed_by_peer(int fd, int timeout_ms) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return true;
    }
}

// Reads one whole chunked reply (up to and with the last chunk) from a
// connection that stays open.
std::string read_chunked_reply(int fd) {
    std::string wire;
    char buf[4096];
    while (wire.find("0\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        wire.append(buf, static_cast<size_t>(n));
    }
    return wire;
}

// A TLS client connection that writes what it is told (for slow clients).
class tls_client {
public:
    explicit tls_client(int port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        fd_.reset(connect_loopback(port));
        if (ctx_ == nullptr || !fd_)
            return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_.get());
        ok_ = SSL_connect(ssl_) == 1;
        // From here on reads never block: records such as session tickets
        // must not make a look at the connection wait for the server.
        ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    }
    tls_client(const tls_client &) = delete;
    tls_client &operator=(const tls_client &) = delete;
    ~tls_client() {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    bool send(const std::string &text) {
        return ok_ &&
               SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }
    // True when the server ends the connection within timeout_ms (records
    // it sends meanwhile, such as session tickets, are read and dropped).
    bool closed_by_server(int timeout_ms) {
        char buf[1024];
        for (;;) {
            if (SSL_pending(ssl_) == 0) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (::poll(&p, 1, timeout_ms) <= 0)
                    return false;
            }
            int n = SSL_read(ssl_, buf, sizeof(buf));
            if (n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ)
                return true;
        }
    }
    // Reads one reply whose body ends with the last chunk.
    std::string read_reply() {
        std::string wire;
        char buf[4096];
        while (wire.find("0\r\n\r\n") == std::string::npos) {
            if (SSL_pending(ssl_) == 0) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0)
                    break;
            }
            int n = SSL_read(ssl_, buf, sizeof(buf));
            if (n <= 0) {
                if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ)
                    continue;
                break;
            }
            wire.append(buf, static_cast<size_t>(n));
        }
        return wire;
    }

private:
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    r5::platform::unique_fd fd_;
    bool ok_ = false;
};

}  // namespace

// The certificate and its key, dot-files and the working directory are
// never served, wherever the service is started and whatever the document
// root holds.
TEST_F(served_token, NothingSecretIsServed) {
    // A working directory as the run command would have it: a repository
    // with its history and a build tree holding a certificate.
    std::string work = dir_->file("repo");
    for (const char *d : {"", "/.git", "/build", "/build/plugin"})
        ::mkdir((work + d).c_str(), 0700);
    write_file(work + "/.git/config", "[core]\n");
    std::string cert = work + "/build/plugin/https_ssl.dat";
    write_file(cert, slurp(test_certificate()));
    // The document root holds a copy named like it, a hard link to it under
    // another name, a link to it, and hidden files at any depth.
    std::string www = dir_->file("www");
    write_file(www + "/index.html", "<p>home</p>");
    write_file(www + "/https_ssl.dat", slurp(test_certificate()));
    ASSERT_EQ(::link(cert.c_str(), (www + "/notes.txt").c_str()), 0);
    ASSERT_EQ(::symlink(cert.c_str(), (www + "/cert.txt").c_str()), 0);
    ::mkdir((www + "/app").c_str(), 0700);
    ::mkdir((www + "/app/.cache").c_str(), 0700);
    write_file(www + "/.env", "KEY=1");
    write_file(www + "/app/.cache/data.txt", "hidden");
    write_file(www + "/app/.htaccess", "hidden");
    write_file(www + "/app/shown.txt", "shown");
    ASSERT_EQ(::symlink(".env", (www + "/env.txt").c_str()), 0);

    struct where {
        const char *what;
        std::string work_dir;
        bool with_root;
    } runs[] = {
        {"from the repository", work, true},
        {"from the certificate's directory", work + "/build/plugin", true},
        {"from the repository, no document root", work, false},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        temp_dir out("r5plugin");
        int port = pick_port_pair();
        plugin_options o;
        o.args = {std::to_string(port)};
        o.work_dir = run.work_dir;
        o.bus_dir = dir_->file("bus");
        o.output_dir = out.path();
        o.cert_file = cert;
        if (run.with_root)
            o.www_dir = www;
        plugin_process p(o);
        ASSERT_TRUE(p.wait_for_output("Starting qPlugin: " + std::to_string(port + 10) + "\n")) << p.err();
        for (const char *uri :
             {"/https_ssl.dat", "/build/plugin/https_ssl.dat", "/plugin/https_ssl.dat", "/notes.txt",
              "/cert.txt", "/.git/config", "/.git/", "/.env", "/env.txt", "/app/.cache/data.txt",
              "/app/.htaccess", "/app/", "/%2egit/config", "/build/"}) {
            http_response r = raw_http(port, request("GET", uri, {"Host: 127.0.0.1", "Connection: close"}));
            ASSERT_TRUE(r.ok) << uri;
            EXPECT_TRUE(r.status == 404 || r.status == 403) << uri << " " << r.status;
            EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << uri;
            EXPECT_EQ(r.body.find("BEGIN CERTIFICATE"), std::string::npos) << uri;
            EXPECT_EQ(r.body.find("[core]"), std::string::npos) << uri;
            EXPECT_EQ(r.body.find("hidden"), std::string::npos) << uri;
            EXPECT_EQ(r.body.find("KEY=1"), std::string::npos) << uri;
        }
        if (run.with_root) {
            EXPECT_EQ(raw_http(port, request("GET", "/", {"Host: 127.0.0.1", "Connection: close"})).body,
                      "<p>home</p>");
            EXPECT_EQ(
                raw_http(port, request("GET", "/app/shown.txt", {"Host: 127.0.0.1", "Connection: close"}))
                    .body,
                "shown");
        }
        EXPECT_EQ(p.signal_and_wait(SIGTERM), 0);
    }
}

TEST_F(served_token, ForeignHostsAreRefusedBeforeAnythingRuns) {
    start_service(true);
    list_token();
    const std::string p = std::to_string(port_);
    const std::string tls_p = std::to_string(port_ + 10);
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    const std::string body = json_body(retry);  // would open the token
    ASSERT_EQ(token_->control("transcript on"), "ok");

    struct row {
        std::vector<std::string> host_lines;
        int status;
    } rows[] = {
        {{"Host: attacker.example"}, 403},
        {{"Host: attacker.example:" + p}, 403},
        {{"Host: 127.0.0.1.attacker.example:" + p}, 403},
        {{"Host: 127.0.0.1:" + tls_p}, 403},
        {{"Host: localhost.:" + p}, 403},
        {{"Host: 127.0.0.1:" + p + "@attacker.example"}, 403},
        {{"Host: "}, 403},
        {{}, 400},
        {{"Host: 127.0.0.1", "Host: attacker.example"}, 400},
    };
    for (const auto &r : rows) {
        std::vector<std::string> lines = r.host_lines;
        lines.push_back("Connection: close");
        lines.push_back(length_line(body));
        for (const char *uri : {"/R5_Client", "/R5_Admin", "/"}) {
            http_response res = raw_http(port_, request("POST", uri, lines, body));
            ASSERT_TRUE(res.ok) << uri << " " << (lines.empty() ? "" : lines[0]);
            EXPECT_EQ(res.status, r.status) << uri << " " << lines[0];
            EXPECT_EQ(res.headers.count("access-control-allow-origin"), 0u);
        }
    }
    tls_options foreign;
    foreign.headers["Host"] = "attacker.example:" + tls_p;
    http_response tls = post_json_tls(port_ + 10, Json::FastWriter().write(retry), "/R5_Client", foreign);
    ASSERT_TRUE(tls.ok);
    EXPECT_EQ(tls.status, 403);
    EXPECT_EQ(token_->control("transcript"), "") << "a refused request reached the token";

    // The names the service answers to, on both listeners.
    for (const std::string &host :
         {std::string("127.0.0.1"), "127.0.0.1:" + p, "localhost:" + p, "LocalHost:" + p}) {
        http_response res =
            raw_http(port_, request("POST", "/R5_Client",
                                    {"Host: " + host, "Connection: close", length_line(body)}, body));
        EXPECT_EQ(res.status, 200) << host;
        EXPECT_NE(res.body.find("\"pwdRetryCount\" : 6"), std::string::npos) << host;
    }
    tls_options local;
    local.headers["Host"] = "localhost:" + tls_p;
    EXPECT_EQ(post_json_tls(port_ + 10, version_json, "/R5_Client", local).body, version_reply());
    EXPECT_NE(token_->control("transcript"), "");
}

TEST_F(served_token, OriginsAndPreflightsWithoutAnAllowList) {
    start_service(false);
    list_token();
    const std::string body = std::string("json=") + version_json;
    http_response r =
        raw_http(port_, request("POST", "/R5_Client",
                                {"Host: 127.0.0.1", "Origin: https://app.example", "Connection: close",
                                 "Content-Type: text/plain", length_line(body)},
                                body));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(r.headers["vary"], "Origin");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, version_reply());

    // A preflight is answered and runs nothing, even with a body.
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    const std::string token_body = json_body(retry);
    ASSERT_EQ(token_->control("transcript on"), "ok");
    struct row {
        std::vector<std::string> lines;
        bool private_network;
    } rows[] = {
        {{"Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type",
          "Access-Control-Request-Private-Network: true"},
         true},
        {{"Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type"}, false},
    };
    for (const auto &row : rows) {
        std::vector<std::string> lines = {"Host: localhost:" + std::to_string(port_),
                                          "Origin: https://app.example", "Connection: close",
                                          length_line(token_body)};
        lines.insert(lines.end(), row.lines.begin(), row.lines.end());
        http_response pre = raw_http(port_, request("OPTIONS", "/R5_Client", lines, token_body));
        ASSERT_TRUE(pre.ok);
        EXPECT_EQ(pre.status, 204);
        EXPECT_EQ(pre.headers["access-control-allow-origin"], "https://app.example");
        EXPECT_EQ(pre.headers["access-control-allow-credentials"], "true");
        EXPECT_NE(pre.headers["access-control-allow-methods"].find("POST"), std::string::npos);
        EXPECT_EQ(pre.headers["access-control-allow-headers"], "content-type");
        EXPECT_EQ(pre.headers["access-control-max-age"], "600");
        EXPECT_NE(pre.headers["vary"].find("Origin"), std::string::npos);
        EXPECT_EQ(pre.headers.count("access-control-allow-private-network"), row.private_network ? 1u : 0u);
        if (row.private_network) {
            EXPECT_EQ(pre.headers["access-control-allow-private-network"], "true");
        }
        EXPECT_EQ(pre.raw_body, "");
    }
    EXPECT_EQ(token_->control("transcript"), "");
}

TEST_F(served_token, AllowListRefusesOtherOriginsBeforeAnythingRuns) {
    // The list from the environment, or from the file when the variable is
    // not set; the variable wins over the file.
    const std::string file_dir = dir_->file("r5plugin");  // XDG_CONFIG_HOME is the output directory
    ::mkdir(file_dir.c_str(), 0700);
    struct source {
        const char *what;
        bool env;
    } sources[] = {{"environment", true}, {"file", false}};
    for (const auto &src : sources) {
        SCOPED_TRACE(src.what);
        if (src.env) {
            write_file(file_dir + "/allowed-origins", "https://file-only.example\n");
            service_env_ = {{"R5_ALLOWED_ORIGINS", "https://app.example, http://localhost:8080"}};
        } else {
            write_file(file_dir + "/allowed-origins",
                       "# pages that may use the token\nhttps://app.example\nhttp://localhost:8080\n");
            service_env_.clear();
        }
        start_service(false);
        list_token();
        const std::string p = std::to_string(port_);
        Json::Value retry = with_uid("QuibexPwdRetryCount");
        retry["passWdType"] = 1;
        const std::string body = json_body(retry);
        auto post = [&](const std::string &origin) {
            std::vector<std::string> lines = {"Host: 127.0.0.1:" + p, "Connection: close", length_line(body)};
            if (!origin.empty())
                lines.push_back("Origin: " + origin);
            return raw_http(port_, request("POST", "/R5_Client", lines, body));
        };

        ASSERT_EQ(token_->control("transcript on"), "ok");
        std::vector<std::string> refused = {"https://evil.example", "http://app.example", "null",
                                            "http://127.0.0.1:3000"};
        if (src.env)
            refused.push_back("https://file-only.example");
        for (const auto &origin : refused) {
            http_response r = post(origin);
            ASSERT_TRUE(r.ok) << origin;
            EXPECT_EQ(r.status, 403) << origin;
            EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << origin;
            http_response pre =
                raw_http(port_, request("OPTIONS", "/R5_Client",
                                        {"Host: 127.0.0.1:" + p, "Connection: close", "Origin: " + origin,
                                         "Access-Control-Request-Method: POST"}));
            EXPECT_EQ(pre.status, 403) << origin;
        }
        EXPECT_EQ(token_->control("transcript"), "") << "a refused origin reached the token";

        for (const std::string &origin :
             {std::string("https://app.example"), std::string("HTTPS://app.example:443"),
              std::string("http://localhost:8080"), "http://127.0.0.1:" + p, std::string()}) {
            http_response r = post(origin);
            EXPECT_EQ(r.status, 200) << origin;
            EXPECT_EQ(r.headers["access-control-allow-origin"], origin.empty() ? "*" : origin);
            EXPECT_NE(r.body.find("\"pwdRetryCount\" : 6"), std::string::npos) << origin;
        }
        EXPECT_EQ(plugin_->signal_and_wait(SIGTERM), 0);
        plugin_.reset();
    }
}

TEST_F(served_token, HostileHeadsAreRefusedBeforeAnythingRuns) {
    start_service(false);
    list_token();
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    const std::string body = json_body(retry);
    const std::string len = std::to_string(body.size());
    std::vector<std::string> many_fields = {"Host: 127.0.0.1", "Connection: close", length_line(body)};
    for (int i = 0; i < 64; ++i)
        many_fields.push_back("X-Field-" + std::to_string(i) + ": v");
    ASSERT_EQ(token_->control("transcript on"), "ok");

    struct row {
        const char *what;
        std::vector<std::string> lines;
        int status;
    } rows[] = {
        {"two equal lengths", {"Content-Length: " + len, "Content-Length: " + len}, 400},
        {"a list of lengths", {"Content-Length: " + len + ", " + len}, 400},
        {"a signed length", {"Content-Length: +" + len}, 400},
        {"a length in hex", {"Content-Length: 0x10"}, 400},
        {"a length and chunks", {"Content-Length: " + len, "Transfer-Encoding: chunked"}, 400},
        {"another transfer coding", {"Transfer-Encoding: gzip"}, 400},
        {"chunked after another coding", {"Transfer-Encoding: gzip, chunked"}, 400},
        {"a field too long", {length_line(body), "X-Long: " + std::string(9000, 'h')}, 431},
        {"too many fields", {}, 431},
    };
    for (const auto &r : rows) {
        std::vector<std::string> lines = r.lines.empty() ? many_fields : r.lines;
        if (!r.lines.empty()) {
            lines.insert(lines.begin(), "Connection: close");
            lines.insert(lines.begin(), "Host: 127.0.0.1");
        }
        http_response res = raw_http(port_, request("POST", "/R5_Client", lines, body));
        ASSERT_TRUE(res.ok) << r.what;
        EXPECT_EQ(res.status, r.status) << r.what;
        EXPECT_EQ(res.headers["connection"], "close") << r.what;
    }
    EXPECT_EQ(token_->control("transcript"), "") << "a refused request reached the token";
    // 64 fields are still a request.
    std::vector<std::string> fields = many_fields;
    fields.resize(64);
    EXPECT_EQ(raw_http(port_, request("POST", "/R5_Client", fields, body)).status, 200);
}

TEST_F(served_token, BodiesWithoutLengthAndHalfClosedClients) {
    start_service(false);
    list_token();
    // No length and no chunks: no body, answered at once on a connection
    // that stays open.
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string bare = request("POST", "/R5_Client", {"Host: 127.0.0.1"});
    ASSERT_EQ(::send(fd, bare.data(), bare.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bare.size()));
    http_response r = parse_http_response(read_chunked_reply(fd));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.raw_body, "0\r\n\r\n");
    // The same connection takes the next request.
    const std::string body = std::string("json=") + version_json;
    std::string next = request("POST", "/R5_Client", {"Host: 127.0.0.1", length_line(body)}, body);
    ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
    EXPECT_EQ(parse_http_response(read_chunked_reply(fd)).body, version_reply());
    ::close(fd);

    // A client that half-closes after its request gets the reply, for a
    // token request and a host-only one.
    Json::Value find = req("QuibexFindDevice");
    for (const std::string &b : {json_body(find), body}) {
        fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        std::string text = request("POST", "/R5_Client", {"Host: 127.0.0.1", length_line(b)}, b);
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        http_response half = parse_http_response(read_until_close(fd));
        ::close(fd);
        EXPECT_TRUE(half.ok) << b;
        EXPECT_NE(half.body.find("\"errorCode\" : 0"), std::string::npos) << b;
    }
}

// Idle connections and clients that send their head a line at a time hold
// nothing up on either listener, and are ended by the head deadline.
TEST_F(served_token, IdleAndSlowClientsHoldNothingUp) {
    ::signal(SIGPIPE, SIG_IGN);  // the slow clients write on after the service has ended them
    start_service(true);
    list_token();
    constexpr int idle_per_listener = 300;
    constexpr int slow_per_listener = 40;
    std::vector<int> idle;
    for (int i = 0; i < 2 * idle_per_listener; ++i) {
        int fd = connect_loopback(i % 2 == 0 ? port_ : port_ + 10);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    std::vector<int> slow_plain;
    std::vector<std::unique_ptr<tls_client>> slow_tls;
    const std::string head_start = "POST /R5_Client HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < slow_per_listener; ++i) {
        int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_GT(::send(fd, head_start.data(), head_start.size(), MSG_NOSIGNAL), 0);
        slow_plain.push_back(fd);
        slow_tls.push_back(std::make_unique<tls_client>(port_ + 10));
        ASSERT_TRUE(slow_tls.back()->ok());
        ASSERT_TRUE(slow_tls.back()->send(head_start));
    }
    // The slow clients go on sending a line a second while others are served.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int n = 0; !done && n < 60; ++n) {
            std::string line = "X-Slow-" + std::to_string(n) + ": x\r\n";
            for (int fd : slow_plain)
                ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            for (auto &c : slow_tls)
                c->send(line);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    const std::string retry_text = Json::FastWriter().write(retry);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(post_json(port_, version_json), version_reply()) << i;
        EXPECT_EQ(post_json_tls(port_ + 10, version_json).body, version_reply()) << i;
        EXPECT_NE(post_json(port_, retry_text).find("\"pwdRetryCount\" : 6"), std::string::npos) << i;
        EXPECT_NE(post_json_tls(port_ + 10, retry_text).body.find("\"pwdRetryCount\" : 6"), std::string::npos)
            << i;
    }

    // The head deadline ends them all, the slow ones too.
    for (int fd : slow_plain)
        EXPECT_TRUE(closed_by_peer(fd, 30000));
    for (auto &c : slow_tls)
        EXPECT_TRUE(c->closed_by_server(30000));
    for (int fd : idle)
        EXPECT_TRUE(closed_by_peer(fd, 30000));
    done = true;
    trickle.join();
    for (int fd : slow_plain)
        ::close(fd);
    for (int fd : idle)
        ::close(fd);
    EXPECT_EQ(post_json(port_, version_json), version_reply());
}

// TLS sessions cost much memory: past the listener's limit the longest idle
// ones make room, and new clients are served.
TEST_F(served_token, TlsSessionsPastTheLimitMakeRoom) {
    ::signal(SIGPIPE, SIG_IGN);
    start_service(true);
    constexpr size_t clients = 300;  // the limit is 256
    std::vector<std::unique_ptr<tls_client>> idle;
    for (size_t i = 0; i < clients; ++i) {
        idle.push_back(std::make_unique<tls_client>(port_ + 10));
        ASSERT_TRUE(idle.back()->ok()) << i;
    }
    EXPECT_EQ(post_json_tls(port_ + 10, version_json).body, version_reply());
    // The newest session is still there and answers.
    const std::string body = std::string("json=") + version_json;
    ASSERT_TRUE(
        idle.back()->send(request("POST", "/R5_Client", {"Host: 127.0.0.1", length_line(body)}, body)));
    EXPECT_EQ(parse_http_response(idle.back()->read_reply()).body, version_reply());
    // The oldest made room, as many as were past the limit (the client
    // served over HTTPS above took a place too); their ends have arrived.
    size_t closed = 0;
    for (auto &c : idle)
        if (c->closed_by_server(0))
            ++closed;
    EXPECT_GE(closed, clients + 1 - 256);
    EXPECT_TRUE(idle.front()->closed_by_server(0));
}

// While a token operation waits on a slow token, the host-only functions
// and static files on either listener are answered.
TEST_F(served_token, HostOnlyFunctionsDoNotWaitForTheToken) {
    write_file(dir_->file("www") + "/page.html", "<p>page</p>");
    start_service(true);
    list_token();
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    const std::string body = json_body(retry);
    // Within the host's reply time-out, so that the operation succeeds late.
    ASSERT_EQ(token_->control("delay-ms 1800"), "ok");
    int slow = connect_loopback(port_);
    ASSERT_GE(slow, 0);
    std::string text = request("POST", "/R5_Client", {"Host: 127.0.0.1", length_line(body)}, body);
    ASSERT_EQ(::send(slow, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));

    EXPECT_EQ(post_json_tls(port_ + 10, version_json).body, version_reply());
    EXPECT_EQ(post_json(port_, version_json), version_reply());
    std::string mac = post_json(port_, "{\"function\":\"QuibexGetMacAddr\"}");
    EXPECT_NE(mac.find("\"outData\" : \""), std::string::npos) << mac;
    http_response page =
        raw_http(port_, request("GET", "/page.html", {"Host: 127.0.0.1", "Connection: close"}));
    EXPECT_EQ(page.body, "<p>page</p>");
    // All of that came back while the token's reply was still held.
    pollfd p{slow, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the token operation finished first";

    http_response r = parse_http_response(read_chunked_reply(slow));
    ::close(slow);
    EXPECT_NE(r.body.find("\"pwdRetryCount\" : 6"), std::string::npos) << r.body;
}

TEST_F(served_token, AccessLogOnlyWhenAskedAndNeverASecret) {
    const std::string secret = "Top secret data";
    struct row {
        const char *debug;  // nullptr: unset
        bool logged;
    } rows[] = {{nullptr, false}, {"0", false}, {"1", true}, {"2", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.debug ? r.debug : "(unset)");
        service_env_.clear();
        if (r.debug != nullptr)
            service_env_.emplace_back("R5_DEBUG", r.debug);
        start_service(false);
        list_token();
        ASSERT_EQ(open(user_pin, 1), 0u);
        Json::Value w = with_uid("QuibexWriteUserStorage");
        w["offset"] = 0;
        w["inData"] = b64(secret);
        ASSERT_EQ(status_of(w), 0u);
        raw_http(port_, request("GET", "/missing.html?pin=" + std::string(user_pin),
                                {"Host: 127.0.0.1", "Connection: close"}));
        raw_http(port_, request("GET", "/", {"Host: attacker.example", "Connection: close"}));
        EXPECT_EQ(plugin_->signal_and_wait(SIGTERM), 0);
        std::string err = plugin_->err();
        plugin_.reset();
        EXPECT_EQ(err.find("\"POST /R5_Client\" 200") != std::string::npos, r.logged) << err;
        EXPECT_EQ(err.find("\"GET /missing.html\" 404") != std::string::npos, r.logged) << err;
        EXPECT_EQ(err.find("\"GET /\" 403") != std::string::npos, r.logged) << err;
        EXPECT_EQ(err.find(user_pin), std::string::npos) << err;
        EXPECT_EQ(err.find(b64(secret)), std::string::npos) << err;
        EXPECT_EQ(err.find("json="), std::string::npos) << err;
    }
}

// The run command's certificate: signed by a local CA, for both names a
// page uses, kept where only its owner reads it; the trust script puts the
// CA in an NSS database.
TEST_F(served_token, LocalCaCertificateIsTrustedForBothNames) {
    const std::string certs = dir_->file("certs");
    const std::string make = "bash '" + source_dir() + "/scripts/local-cert.sh' '" + certs + "' >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    struct stat st;
    ASSERT_EQ(::stat(certs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *f : {"/https_ssl.dat", "/ca.key"}) {
        ASSERT_EQ(::stat((certs + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // Made again only when needed: a second run keeps the certificate.
    const std::string before = slurp(certs + "/https_ssl.dat");
    ASSERT_EQ(std::system(make.c_str()), 0);
    EXPECT_EQ(slurp(certs + "/https_ssl.dat"), before);

    for (int attempt = 0; attempt < 5 && !plugin_; ++attempt) {
        port_ = pick_port_pair();
        plugin_options o;
        o.args = {std::to_string(port_)};
        o.work_dir = dir_->path();
        o.bus_dir = dir_->file("bus");
        o.output_dir = dir_->path();
        o.cert_file = certs + "/https_ssl.dat";
        plugin_ = std::make_unique<plugin_process>(o);
        if (!plugin_->wait_for_output("Starting qPlugin: " + std::to_string(port_ + 10) + "\n"))
            plugin_.reset();
    }
    ASSERT_TRUE(plugin_);
    for (const char *host : {"127.0.0.1", "localhost"}) {
        tls_options trusted;
        trusted.host = host;
        trusted.ca_file = certs + "/ca.pem";
        EXPECT_EQ(post_json_tls(port_ + 10, version_json, "/R5_Client", trusted).body, version_reply())
            << host;
        tls_options stranger = trusted;
        stranger.ca_file = test_certificate();  // another issuer
        EXPECT_FALSE(post_json_tls(port_ + 10, version_json, "/R5_Client", stranger).ok) << host;
    }

    const std::string nssdb = dir_->file("nssdb");
    const std::string trust = "bash '" + source_dir() + "/scripts/trust-local-ca.sh' --no-system --ca '" +
                              certs + "/ca.pem' --nssdb '" + nssdb + "' >/dev/null";
    ASSERT_EQ(std::system(trust.c_str()), 0);
    ASSERT_EQ(std::system(trust.c_str()), 0);  // again: no change, no error
    const std::string list = "certutil -L -d 'sql:" + nssdb + "' -n 'R5Plugind32 local CA' >/dev/null";
    EXPECT_EQ(std::system(list.c_str()), 0);
    const std::string missing = "bash '" + source_dir() + "/scripts/trust-local-ca.sh' --no-system --ca '" +
                                certs + "/none.pem' --nssdb '" + nssdb + "' 2>/dev/null";
    EXPECT_NE(std::system(missing.c_str()), 0);
}

}  // namespace r5::test
