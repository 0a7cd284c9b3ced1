// The HTTP face of the running service: reply head and chunk framing, the
// two fixed URIs, methods, body rules, static files, size bounds, TLS and
// many clients at once.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "served_token.h"

namespace r5::test {

namespace {

// The smallest request the service answers without a token; tests send it after "json=", either
// through json_post_request or with a body they build themselves.
const char version_json[] = "{\"function\":\"QuibexGetVersion\"}";

// Expected reply to version_json, with members in alphabetical order as the service's styled
// output sorts them; tests compare it byte for byte, so any change in reply layout or version text
// must be made here too.
std::string version_reply() {
    return styled({{"errorCode", "0"},
                   {"function", jstr("QuibexGetVersion")},
                   {"outData", jstr("1.0.0.0")},
                   {"rtn", "0"}});
}

// Builds a whole request that asks the server to close, so raw_http's read-until-close ends as
// soon as the reply is sent. Content-Length is added for any body and for every POST, so an empty
// POST carries "Content-Length: 0" while a bodiless GET or HEAD carries none. The body goes out as
// given, with no "json=" added.
std::string request_line(const std::string &method, const std::string &uri, const std::string &body) {
    std::string r = method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Frames a reply as one chunk plus the closing zero chunk, as the service sends it; the size is
// upper-case hex, so a 300-byte reply starts "12C\r\n". Needed where the connection stays open and
// the reader must know where a reply ends.
std::string chunked_reply_framing(const std::string &reply) {
    char size_line[16];
    std::snprintf(size_line, sizeof(size_line), "%lX\r\n", static_cast<unsigned long>(reply.size()));
    return size_line + reply + "\r\n0\r\n\r\n";
}

// Creates or truncates path and writes the bytes unchanged; the static-file rows later show
// whether each write took effect.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

}  // namespace

// Pins the exact reply head, header order included, and that a JSON reply goes out chunked with no
// Content-Length.
TEST_F(served_token, ReplyHeadAndChunks) {
    start_service(false);
    http_response r = raw_http(port_, json_post_request("/R5_Client", version_json));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    // "Connection: close" because the request asked for it.
    EXPECT_EQ(
        r.head,
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Credentials: true\r\n"
        "Vary: Origin\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close");
    // Header names are looked up in lower case because parse_http_response lower-cases them.
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    // A chunked reply must not also carry Content-Length, since the two framings exclude each
    // other.
    EXPECT_EQ(r.headers.count("content-length"), 0u);
    std::string reply = version_reply();
    char size_line[16];
    std::snprintf(size_line, sizeof(size_line), "%lX\r\n", static_cast<unsigned long>(reply.size()));
    // Same framing as chunked_reply_framing, written out here so the hex case of the size line is
    // checked in this test too.
    EXPECT_EQ(r.raw_body, size_line + reply + "\r\n0\r\n\r\n");

    // GET without a body: the head and the last chunk only.
    http_response g = raw_http(port_, request_line("GET", "/R5_Client", ""));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(g.raw_body, "0\r\n\r\n");
}

// A Url of 212 characters makes the GetURL reply exactly 300 bytes, and 300 is 0x12C, so the size
// line checks upper-case hex with letter digits. The size assertion comes first, so a change in
// reply layout fails there rather than as a framing mismatch.
TEST_F(served_token, ThreeHundredByteReplyIsChunk12C) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(admin_pin, 0), 0u);
    Json::Value set = with_uid("QuibexSetUserInfo");
    set["Url"] = std::string(212, 'u');
    ASSERT_EQ(status_of(set), 0u);
    Json::Value url = with_uid("QuibexGetURL");
    Json::FastWriter w;
    http_response r = raw_http(port_, json_post_request("/R5_Client", w.write(url)));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.body.size(), 300u) << r.body;
    EXPECT_EQ(r.raw_body, "12C\r\n" + r.body + "\r\n0\r\n\r\n");
}

// Both fixed URIs reach the same handler and a query string is ignored, but the path must match
// exactly: another case, a trailing slash or extra characters give a non-200 reply without CORS
// headers and without running the request.
TEST_F(served_token, AdminUriAnswersAsClientAndOtherUrisDoNot) {
    start_service(false);
    list_token();
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    Json::FastWriter w;
    std::string text = w.write(retry);
    std::string client = post_json(port_, text, "/R5_Client");
    EXPECT_EQ(client, (styled({{"errorCode", "0"},
                               {"function", jstr("QuibexPwdRetryCount")},
                               {"pwdRetryCount", "6"},
                               {"rtn", "0"}})));
    EXPECT_EQ(post_json(port_, text, "/R5_Admin"), client);
    // A query string is not part of the URI.
    EXPECT_EQ(post_json(port_, version_json, "/R5_Client?x=1"), version_reply());

    for (const char *uri : {"/r5_client", "/R5_Client/", "/R5_ClientX", "/R5_admin"}) {
        http_response r = raw_http(port_, json_post_request(uri, version_json));
        ASSERT_TRUE(r.ok) << uri;
        EXPECT_NE(r.status, 200) << uri;
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << uri;
        EXPECT_EQ(r.body.find("QuibexGetVersion"), std::string::npos) << uri;
    }
}

// Any method with a body on a fixed URI is processed as a request; methods sent without a body get
// 200, the CORS header and an empty chunked body; HEAD gets the status and no body bytes at all.
TEST_F(served_token, EveryMethodOnTheFixedUris) {
    start_service(false);
    // request_line sends the body as given, so "json=" is added here.
    std::string body = std::string("json=") + version_json;
    for (const char *method : {"POST", "PUT", "PATCH", "DELETE"}) {
        http_response r = raw_http(port_, request_line(method, "/R5_Admin", body));
        ASSERT_TRUE(r.ok) << method;
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, version_reply()) << method;
    }
    for (const char *method : {"GET", "OPTIONS", "TRACE"}) {
        http_response r = raw_http(port_, request_line(method, "/R5_Client", ""));
        ASSERT_TRUE(r.ok) << method;
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.headers["access-control-allow-origin"], "*") << method;
        EXPECT_EQ(r.raw_body, "0\r\n\r\n") << method;
    }
    http_response head = raw_http(port_, request_line("HEAD", "/R5_Client", ""));
    EXPECT_EQ(head.status, 200);
    // raw_http reads until close, so an empty raw body shows that nothing followed the head.
    EXPECT_EQ(head.raw_body, "");
}

// Only a body that starts with exactly "json=" in lower case is taken as a request, and the rest
// is used verbatim; every other body still gets 200 with an empty reply.
TEST_F(served_token, BodyRules) {
    start_service(false);
    struct row {
        std::string body;
        std::string reply;
    } rows[] = {
        {std::string("json=") + version_json, version_reply()},
        {std::string("x=1&json=") + version_json, ""},  // "json=" not at the start
        {std::string("JSON=") + version_json, ""},
        {version_json, ""},
        {"json=", ""},
        {"", ""},
        {"json=%7B%22function%22%3A%22QuibexGetVersion%22%7D", ""},  // nothing is URL-decoded
    };
    for (const auto &r : rows) {
        http_response res = raw_http(port_, request_line("POST", "/R5_Client", r.body));
        ASSERT_TRUE(res.ok) << r.body;
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, r.reply) << r.body;
    }
    // A multipart form is not a JSON request.
    std::string multipart = "--XyZ\r\nContent-Disposition: form-data; "
                            "name=\"json\"\r\n\r\n{\"function\":\"QuibexGetVersion\"}\r\n--XyZ--\r\n";
    // The form body begins with its boundary, not with "json=", so it gets an empty reply even
    // though a field named json holds a valid request.
    std::string req = "POST /R5_Client HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                      std::to_string(multipart.size()) + "\r\n\r\n" + multipart;
    http_response m = raw_http(port_, req);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.raw_body, "0\r\n\r\n");
    // A chunked request body is read like any other.
    std::string json = std::string("json=") + version_json;
    char size_line[16];
    // Request chunk sizes are written in lower-case hex here; the 36-byte body gives "24\r\n", and
    // the server must undo this framing before it looks for "json=".
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", json.size());
    std::string chunked = "POST /R5_Client HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          std::string(size_line) + json + "\r\n0\r\n\r\n";
    EXPECT_EQ(raw_http(port_, chunked).body, version_reply());
}

TEST_F(served_token, SizeBounds) {
    start_service(false);
    // Request text over 65,551 bytes: refused with a status.
    std::string big =
        std::string("{\"function\":\"QuibexGetVersion\",\"pad\":\"") + std::string(65551, 'p') + "\"}";
    // 38 bytes of head, 65,551 pad bytes and 2 closing bytes exceed the limit, yet the reply is a
    // JSON status from the request handler, not an HTTP error.
    EXPECT_EQ(post_json(port_, big), status_reply("QuibexGetVersion", st_length));
    // Exactly 65,551 bytes is accepted.
    std::string head = "{\"function\":\"QuibexGetVersion\",\"pad\":\"";
    // The pad is 65,551 − 38 − 2 = 65,511 bytes, so the text lands exactly on the limit; the next
    // assertion catches the arithmetic if the head text changes.
    std::string exact = head + std::string(65551 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), 65551u);
    EXPECT_EQ(post_json(port_, exact), version_reply());
    // A body over the service's limit gets 413.
    std::string huge = std::string("json=") + std::string(2 * 1024 * 1024, 'h');
    // A 2 MiB body is refused by the HTTP layer with 413 before any JSON handling; raw_http still
    // gets the reply because it reads even after sending stops early.
    http_response r = raw_http(port_, request_line("POST", "/R5_Client", huge));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 413);
    // The service still answers.
    EXPECT_EQ(post_json(port_, version_json), version_reply());
}

// Builds a document root under the fixture's temporary directory with files to serve and files to
// refuse, plus secret.txt one level up, outside the root, whose content no reply may hold.
// link.txt and up leave the root by absolute symlinks, inside.txt is a relative symlink that stays
// inside, and fifo is a named pipe.
TEST_F(served_token, StaticFilesStayInsideTheirRoot) {
    std::string www = dir_->file("www");
    write_file(www + "/index.html", "<p>home</p>");
    ::mkdir((www + "/sub").c_str(), 0700);
    write_file(www + "/sub/a.txt", "alpha");
    write_file(www + "/run.cgi", "#!/bin/sh\necho hacked\n");
    write_file(www + "/page.shtml", "<!--#exec cmd=\"id\" -->");
    write_file(www + "/.htpasswd", "user:hash");
    write_file(dir_->file("secret.txt"), "outside");
    ASSERT_EQ(::symlink(dir_->file("secret.txt").c_str(), (www + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir_->path().c_str(), (www + "/up").c_str()), 0);
    ASSERT_EQ(::symlink("sub/a.txt", (www + "/inside.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((www + "/fifo").c_str(), 0600), 0);
    start_service(false);

    // Rows show: "/" serves index.html; a query string is ignored; percent escapes are decoded, so
    // %73 reads as 's'; a directory without a slash gets 301 and with one 404; leaving the root by
    // dots, encoded dots or symlinks gives 403; script-like names and dot files give 404; an
    // encoded NUL, an encoded backslash or a broken escape give 400.
    struct row {
        std::string uri;
        int status;
        std::string body;  // checked when not empty
    } rows[] = {
        {"/index.html", 200, "<p>home</p>"},
        {"/", 200, "<p>home</p>"},
        {"/sub/a.txt", 200, "alpha"},
        {"/sub/a.txt?v=2", 200, "alpha"},
        {"/inside.txt", 200, "alpha"},
        {"/%73ub/a.txt", 200, "alpha"},
        {"/sub", 301, ""},
        {"/sub/", 404, ""},  // no listings
        {"/missing.html", 404, ""},
        {"/secret.txt", 404, ""},  // the working directory is not served
        {"/../secret.txt", 403, ""},
        {"/sub/../../secret.txt", 403, ""},
        {"/%2e%2e/secret.txt", 403, ""},
        {"/link.txt", 403, ""},
        {"/up/secret.txt", 403, ""},
        {"/run.cgi", 404, ""},
        {"/page.shtml", 404, ""},
        {"/.htpasswd", 404, ""},
        {"/index.html%00.cgi", 400, ""},
        {"/sub%5ca.txt", 400, ""},
        {"/%zz", 400, ""},
        {"/fifo", 403, ""},
    };
    for (const auto &r : rows) {
        http_response res = raw_http(port_, request_line("GET", r.uri, ""));
        ASSERT_TRUE(res.ok) << r.uri;
        EXPECT_EQ(res.status, r.status) << r.uri;
        if (!r.body.empty()) {
            EXPECT_EQ(res.body, r.body) << r.uri;
        }
        // Static replies carry no CORS header, unlike replies on the fixed URIs.
        EXPECT_EQ(res.headers.count("access-control-allow-origin"), 0u) << r.uri;
        EXPECT_EQ(res.body.find("outside"), std::string::npos) << r.uri;
    }
    // Static files go out with Content-Length rather than chunked: 5 is the length of "alpha", and
    // HEAD sends no body.
    http_response head = raw_http(port_, request_line("HEAD", "/sub/a.txt", ""));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "5");
    EXPECT_EQ(head.raw_body, "");
    // Writes to the static tree are refused with 405 and no file appears.
    http_response put = raw_http(port_, request_line("PUT", "/new.txt", "data"));
    EXPECT_EQ(put.status, 405);
    struct stat st;
    EXPECT_NE(::stat((www + "/new.txt").c_str(), &st), 0);
}

// The TLS listener is on port_ + 10, the second port of pick_port_pair's pair. UTF-8 label and
// remarks are stored over TLS, read back unchanged, then read again through call_json.
TEST_F(served_token, ChineseTextOverTls) {
    start_service(true);
    list_token();
    ASSERT_EQ(open(admin_pin, 0), 0u);
    const std::string label = "\xE6\xB5\x8B\xE8\xAF\x95\xE6\xA0\x87\xE7\xAD\xBE";  // 测试标签
    Json::Value set = with_uid("QuibexSetUserInfo");
    set["label"] = label;
    set["remarks"] = "\xE5\xA4\x87\xE6\xB3\xA8";
    Json::FastWriter w;
    // No ca_file is passed, so post_json_tls turns certificate verification off for the test
    // certificate.
    http_response r = post_json_tls(port_ + 10, w.write(set));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(r.body, status_reply("QuibexSetUserInfo", 0));
    http_response got = post_json_tls(port_ + 10, w.write(with_uid("QuibexGetLabel")));
    Json::Value v;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(got.body, v)) << got.body;
    EXPECT_EQ(v["outData"].asString(), label);
    // Both listeners share the handle table.
    EXPECT_EQ(call_json(with_uid("QuibexGetLabel"))["outData"].asString(), label);
}

// Stores "shared" in user storage, then runs 8 threads of 15 requests each, 120 in all, against
// both listeners while 40 idle connections stay open on the plain port.
TEST_F(served_token, ManyClientsOnBothListeners) {
    start_service(true);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value w = with_uid("QuibexWriteUserStorage");
    w["offset"] = 0;
    w["inData"] = b64("shared");
    ASSERT_EQ(status_of(w), 0u);
    Json::Value r = with_uid("QuibexReadUserStorage");
    r["inDataLen"] = 6;
    Json::FastWriter writer;
    const std::string read_text = writer.write(r);
    const std::string read_reply = (styled({{"errorCode", "0"},
                                            {"function", jstr("QuibexReadUserStorage")},
                                            {"outData", jstr(b64("shared"))},
                                            {"rtn", "0"}}));

    // Idle keep-alive connections must not keep new clients out.
    std::vector<int> idle;
    // A connection that fails is closed and dropped; only those kept in idle are held open until
    // all threads finish.
    for (int i = 0; i < 40; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
            idle.push_back(fd);
        else
            ::close(fd);
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes while the threads run; the rest
        // is shared by reference and only read, apart from the atomic counter.
        clients.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // An even t + i picks TLS, so each thread alternates listeners and neighbouring
                // threads start on different ones; every third request (i = 0, 3, 6, 9, 12) is
                // GetVersion, the rest read storage.
                bool tls = (t + i) % 2 == 0;
                bool version = i % 3 == 0;
                std::string text = version ? std::string(version_json) : read_text;
                std::string want = version ? version_reply() : read_reply;
                std::string got = tls ? post_json_tls(port_ + 10, text).body : post_json(port_, text);
                // Mismatches are counted in an atomic and checked once after the joins instead of
                // asserting inside the threads.
                if (got != want)
                    ++wrong;
            }
        });
    }
    for (auto &c : clients)
        c.join();
    // Idle sockets are closed only after every client has finished, so they stay open through the
    // whole load.
    for (int fd : idle)
        ::close(fd);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace r5::test

namespace r5::test {

// Sends three requests on one keep-alive connection; without Connection: close the server keeps
// the connection, so each reply must be found by its framing.
TEST_F(served_token, SeveralRequestsOnOneConnection) {
    start_service(false);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    std::string body = std::string("json=") + version_json;
    std::string request =
        "POST /R5_Client HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    std::string framed = chunked_reply_framing(version_reply());
    // One request after the other on the same connection: each reply is
    // framed whole, so the connection stays usable.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string wire;
        char buf[4096];
        // Reads until the received bytes end with the whole expected framing; poll waits at most
        // 20 s per read, so a lost reply fails the test instead of hanging it.
        while (wire.size() < framed.size() ||
               wire.compare(wire.size() - framed.size(), framed.size(), framed) != 0) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 20000), 0) << "no reply to request " << i;
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "connection closed before reply " << i;
            wire.append(buf, static_cast<size_t>(n));
        }
        http_response r = parse_http_response(wire);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.raw_body, framed);
    }
    ::close(fd);
}

}  // namespace r5::test
