// The web service's rules that need no socket: Host names, origins and the
// allow-list, preflights, the reply's wire form, request paths, the
// connection table's evictions and the access log's switch.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "plugin/access_log.h"
#include "plugin/connection_table.h"
#include "plugin/cors.h"
#include "plugin/request_body.h"
#include "plugin/static_files.h"
#include "plugin/web_exchange.h"
#include "plugin/web_policy.h"
#include "vtoken_process.h"

using namespace r5::plugin;

namespace {

// Identity most tests share: primary port 51111 plus a second listening port 51121, with
// listen_host left default-constructed.
service_identity loopback_service() {
    service_identity id;
    id.port = 51111;
    id.ports = {51111, 51121};
    return id;
}

// Returns the first header whose name matches exactly, so the comparison is case-sensitive; the
// "(none)" sentinel lets a test assert with EXPECT_EQ that a header was never added.
std::string header(const web_reply &r, const std::string &name) {
    for (const auto &h : r.headers) {
        if (h.first == name)
            return h.second;
    }
    return "(none)";
}

}  // namespace

// As a Host value only the primary port 51111, or no port at all, passes; 51121 is refused
// although it is in id.ports. Trailing dots, extra characters after the port, userinfo, unclosed
// brackets and other loopback addresses are refused. The named identity is set as "Desk.Example"
// yet accepts "desk.example:51111", so its host is matched without regard to case, and the
// loopback names stay accepted beside it.
TEST(WebPolicy, HostNamesTheServiceAnswersTo) {
    service_identity id = loopback_service();
    service_identity named = id;
    named.listen_host = "Desk.Example";
    struct row {
        const char *host;
        bool loopback;  // allowed on the default listener
        bool named;     // allowed on one listening on desk.example
    } rows[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.1:51111", true, true},
        {"localhost:51111", true, true},
        {"LOCALHOST:51111", true, true},
        {"[::1]:51111", true, true},
        {"[::1]", true, true},
        {"desk.example:51111", false, true},
        {"127.0.0.1:51121", false, false},  // another port
        {"127.0.0.1:5111", false, false},
        {"127.0.0.1:", false, false},
        {"127.0.0.1:51111x", false, false},
        {"attacker.example", false, false},
        {"attacker.example:51111", false, false},
        {"127.0.0.1.attacker.example:51111", false, false},
        {"localhost.:51111", false, false},
        {"127.0.0.2:51111", false, false},
        {"[::2]:51111", false, false},
        {"[::1:51111", false, false},
        {"user@127.0.0.1:51111", false, false},
        {"", false, false},
    };
    // Every row is checked against both identities, so one table covers the default listener and
    // the named one.
    for (const auto &r : rows) {
        EXPECT_EQ(host_allowed(r.host, id), r.loopback) << r.host;
        EXPECT_EQ(host_allowed(r.host, named), r.named) << r.host;
    }
}

TEST(WebPolicy, OriginsAreComparedInTheirSerialisedForm) {
    struct row {
        const char *text;
        const char *normalised;  // "" for not an origin
    } rows[] = {
        {"https://App.Example", "https://app.example:443"},
        {"https://app.example:443", "https://app.example:443"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
        {"null", ""},
        {"https://", ""},
        {"https://app.example/", ""},
        {"https://app.example:0", ""},
        {"https://app.example:99999", ""},
        {"https://a b.example", ""},
        {"://app.example", ""},
        {"1http://app.example", ""},
    };
    for (const auto &r : rows) {
        // value_or("") maps a refused text to "", the table's marker for not an origin.
        auto got = normalised_origin(r.text);
        EXPECT_EQ(got.value_or(""), r.normalised) << r.text;
    }
}

TEST(WebPolicy, AllowListFromTextEnvironmentAndFile) {
    // Entries may be split by commas or newlines, may have leading tabs, and "#" starts a comment
    // that runs to the end of the line. Each entry is normalised, and an entry that does not parse
    // lands in refused instead of failing the whole list.
    origin_list list = parse_origin_list("# pages that may use the token\n"
                                         "https://app.example, http://localhost:8080\n"
                                         "\thttps://intranet.example:8443 # payroll\n"
                                         "not-an-origin\n");
    EXPECT_TRUE(list.active);
    EXPECT_EQ(list.origins, (std::vector<std::string>{"https://app.example:443", "http://localhost:8080",
                                                      "https://intranet.example:8443"}));
    EXPECT_EQ(list.refused, (std::vector<std::string>{"not-an-origin"}));
    // Text made only of comments and blank lines gives an inactive list.
    EXPECT_FALSE(parse_origin_list("# nothing yet\n\n").active);

    // A list of nothing but mistakes still shuts other pages out.
    origin_list mistyped = parse_origin_list("htps:/app.example");
    // The list is active with no usable origin, because refused is non-empty.
    EXPECT_TRUE(mistyped.active);
    EXPECT_FALSE(origin_allowed("https://app.example", mistyped, loopback_service()));

    r5::test::temp_dir dir("r5web");
    std::string file = dir.file("allowed-origins");
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before it is loaded.
    std::ofstream(file) << "https://file.example\n";
    // The first argument stands for the environment variable; nullptr means it is unset, so the
    // file is read.
    EXPECT_EQ(load_origin_list(nullptr, file).origins,
              (std::vector<std::string>{"https://file.example:443"}));
    // The variable, when set, wins over the file, even when empty.
    EXPECT_EQ(load_origin_list("https://env.example", file).origins,
              (std::vector<std::string>{"https://env.example:443"}));
    EXPECT_FALSE(load_origin_list("", file).active);
    // A missing file gives an inactive list, not an error.
    EXPECT_FALSE(load_origin_list(nullptr, dir.file("missing")).active);
}

// An inactive list lets every text through, even "null" and "garbage". With a list, the normalised
// origin must match an entry, or it must be the service's own: http or https on a loopback name at
// any of id.ports. Any other local port or scheme is refused.
TEST(WebPolicy, OriginsAllowedWithAndWithoutAList) {
    service_identity id = loopback_service();
    origin_list none;
    origin_list list = parse_origin_list("https://app.example");
    struct row {
        const char *origin;
        bool with_list;
    } rows[] = {
        {"https://app.example", true},
        {"https://APP.example:443", true},
        {"http://app.example", false},
        {"https://app.example:8443", false},
        {"https://evil.example", false},
        {"null", false},
        {"garbage", false},
        {"http://127.0.0.1:51111", true},  // the service's own pages
        {"https://localhost:51121", true},
        {"http://127.0.0.1:3000", false},  // another local server
        {"ftp://127.0.0.1:51111", false},
    };
    for (const auto &r : rows) {
        EXPECT_TRUE(origin_allowed(r.origin, none, id)) << r.origin;
        EXPECT_EQ(origin_allowed(r.origin, list, id), r.with_list) << r.origin;
    }
}

TEST(Cors, RepliesAndPreflights) {
    web_request req;
    req.method = "POST";
    web_reply plain;
    // With no Origin the reply carries the wildcard. When an Origin is present it is echoed with
    // credentials allowed, and Vary: Origin keeps caches from reusing one page's reply for
    // another.
    add_reply_cors_headers(req, plain);
    EXPECT_EQ(header(plain, "Access-Control-Allow-Origin"), "*");
    req.origin = "https://app.example";
    web_reply echoed;
    add_reply_cors_headers(req, echoed);
    EXPECT_EQ(header(echoed, "Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(header(echoed, "Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(header(echoed, "Vary"), "Origin");

    web_request pre;
    pre.method = "OPTIONS";
    pre.origin = "https://app.example";
    // OPTIONS with an Origin is not a preflight until Access-Control-Request-Method is present.
    EXPECT_FALSE(is_preflight(pre));
    pre.request_method = "PUT";
    pre.request_headers = "content-type, x-r5-call";
    pre.request_private_network = true;
    ASSERT_TRUE(is_preflight(pre));
    // The requested PUT is appended to the fixed method list. The headers are echoed because every
    // name is a valid token, and the private-network grant appears only because it was asked for.
    web_reply r = preflight_reply(pre);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT");
    EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "content-type, x-r5-call");
    EXPECT_EQ(header(r, "Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(header(r, "Access-Control-Max-Age"), "600");

    // A method already in the list is not repeated. A single invalid header name ("bad header("
    // holds a space and a parenthesis) drops Allow-Headers entirely instead of filtering it.
    pre.request_method = "POST";
    pre.request_headers = "content-type, bad header(";
    pre.request_private_network = false;
    r = preflight_reply(pre);
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
    EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "(none)");
    EXPECT_EQ(header(r, "Access-Control-Allow-Private-Network"), "(none)");
}

TEST(WebExchange, WireForms) {
    web_reply json;
    json.add("Content-Type", "application/json");
    json.add("Transfer-Encoding", "chunked");
    json.chunked = true;
    // chunked_body gives "3\r\n{}\n\r\n0\r\n\r\n": the length 3 in hex, the data, then the
    // terminating zero chunk.
    json.body = chunked_body("{}\n");

    web_request keep;
    keep.method = "POST";
    // Headers are written in the order they were added, after the status line and before the blank
    // line.
    EXPECT_EQ(wire_form(keep, json), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n3\r\n{}\n\r\n0\r\n\r\n");
    web_request head = keep;
    head.method = "HEAD";
    // HEAD keeps every header, Transfer-Encoding included, but sends no body.
    EXPECT_EQ(wire_form(head, json), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n");
    // An HTTP/1.0 client cannot read chunks: the text with its length, and
    // the connection ends.
    web_request old = keep;
    old.version = 10;
    // The chunks are unwrapped back to the 3 bytes of text and Transfer-Encoding gives way to
    // Content-Length, while the status line still says HTTP/1.1.
    EXPECT_EQ(wire_form(old, json),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\n{}\n");
    web_request closing = keep;
    closing.keep_alive = false;
    // keep_alive false adds Connection: close. text_reply(404) uses the reason phrase plus a
    // newline as its body, and "Not Found\n" is 10 bytes, hence Content-Length 10.
    EXPECT_EQ(wire_form(closing, text_reply(404)),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n");
}

// Escapes are decoded once, with hex digits of either case, so "%2e%2e" becomes a literal ".." and
// "%2F" a "/"; decode_path does not refuse them. NUL, backslash (raw or encoded) and truncated or
// non-hex escapes make it return false.
TEST(StaticFiles, PathsAndNames) {
    struct row {
        const char *encoded;
        bool ok;
        const char *decoded;
    } rows[] = {
        {"/a/b.txt", true, "/a/b.txt"},
        {"/%41%2e%2E/x", true, "/A../x"},
        {"/%2e%2e/x", true, "/../x"},
        {"/a%2Fb", true, "/a/b"},
        {"/a%00b", false, ""},
        {"/a%5Cb", false, ""},
        {"/a\\b", false, ""},
        {"/a%", false, ""},
        {"/a%4", false, ""},
        {"/a%zz", false, ""},
    };
    for (const auto &r : rows) {
        std::string out;
        EXPECT_EQ(decode_path(r.encoded, out), r.ok) << r.encoded;
        if (r.ok) {
            EXPECT_EQ(out, r.decoded) << r.encoded;
        }
    }
    // A name is refused when any component starts with a dot, "." alone included, or when its last
    // extension is a script one, compared without regard to case. Only the final extension counts,
    // so "a.cgi.txt" and the directory "dir.d" pass.
    for (const char *name : {".git", ".env", "d/.htpasswd", ".", "a.cgi", "x.PHP", "page.shtml", "p.shtm"})
        EXPECT_TRUE(refused_name(name)) << name;
    for (const char *name : {"index.html", "a.cgi.txt", "htpasswd", "x.js", "dir.d/x"})
        EXPECT_FALSE(refused_name(name)) << name;
    // The extension is matched without regard to case, and a name without a known extension falls
    // back to application/octet-stream.
    EXPECT_EQ(media_type_for("a/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(media_type_for("r5.js"), "text/javascript");
    EXPECT_EQ(media_type_for("blob"), "application/octet-stream");
}

namespace {

// Registers with the table for its whole lifetime. evict() only records the request, so tests can
// watch the table stop counting a slot while the object still exists.
struct fake_connection : connection_slot {
    explicit fake_connection(connection_table &t) : table(t) { table.enter(this); }
    ~fake_connection() override { table.leave(this); }
    void evict() override { evicted = true; }
    connection_table &table;
    bool evicted = false;
};

}  // namespace

TEST(ConnectionTable, FullTableEvictsTheLongestIdle) {
    // Sequence: three admitted connections are idled in the order c1, c0, c2, and c2 turns busy
    // again. Connections made without idle() are busy, which is why c3 and c4 are never picked.
    connection_table table(3, 3);
    std::vector<std::unique_ptr<fake_connection>> c;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(table.admit());
        c.push_back(std::make_unique<fake_connection>(table));
    }
    table.idle(c[1].get());
    table.idle(c[0].get());
    table.idle(c[2].get());
    table.busy(c[2].get());  // answering a request: never evicted
    // Full: the new connection takes the place of the one idle longest.
    EXPECT_TRUE(table.admit());
    EXPECT_TRUE(c[1]->evicted);
    EXPECT_FALSE(c[0]->evicted);
    // The table stops counting c1 once it is evicted, before its object is destroyed.
    EXPECT_EQ(table.size(), 2u);  // the evicted one no longer counts
    c.push_back(std::make_unique<fake_connection>(table));
    EXPECT_TRUE(table.admit());
    EXPECT_TRUE(c[0]->evicted);
    c.push_back(std::make_unique<fake_connection>(table));
    // Only busy connections left: no room.
    EXPECT_FALSE(table.admit());
    EXPECT_FALSE(c[2]->evicted);
    // The evicted ones go; the count follows.
    c[0].reset();
    c[1].reset();
    // Destroying c0 and c1 changes nothing, since eviction had already removed them; c2, c3 and c4
    // remain.
    EXPECT_EQ(table.size(), 3u);
    c[3].reset();
    // Freeing one busy slot makes the next admit succeed without evicting anyone.
    EXPECT_TRUE(table.admit());
}

TEST(ConnectionTable, HeavyConnectionsHaveTheirOwnLimit) {
    // The second argument caps heavy connections at 2 among 10 in all. The four light connections
    // fit without admit(), and only c0 and c1 are ever idled.
    connection_table table(10, 2);
    std::vector<std::unique_ptr<fake_connection>> c;
    for (int i = 0; i < 4; ++i)
        c.push_back(std::make_unique<fake_connection>(table));
    table.idle(c[0].get());  // light, idle longest
    ASSERT_TRUE(table.make_heavy(c[1].get()));
    table.idle(c[1].get());
    ASSERT_TRUE(table.make_heavy(c[2].get()));
    // No heavy room left: the idle heavy one goes, not the light one idle
    // longer.
    EXPECT_TRUE(table.make_heavy(c[3].get()));
    EXPECT_TRUE(c[1]->evicted);
    EXPECT_FALSE(c[0]->evicted);
    EXPECT_EQ(table.heavy_size(), 2u);
    // Both heavy ones busy: a further one is refused.
    auto extra = std::make_unique<fake_connection>(table);
    EXPECT_FALSE(table.make_heavy(extra.get()));
    // Room for any connection is made from the longest idle of both kinds.
    connection_table small(4, 4);
    std::vector<std::unique_ptr<fake_connection>> d;
    for (int i = 0; i < 4; ++i)
        d.push_back(std::make_unique<fake_connection>(small));
    ASSERT_TRUE(small.make_heavy(d[0].get()));
    small.idle(d[1].get());
    small.idle(d[0].get());
    EXPECT_TRUE(small.admit());
    EXPECT_TRUE(d[1]->evicted);  // light but idle longer than the heavy one
    EXPECT_FALSE(d[0]->evicted);
}

TEST(AccessLog, SwitchAndLine) {
    struct row {
        const char *value;
        int level;
    } rows[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"2", 2}, {"yes", 0}, {"-1", 0}, {"1x", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(debug_level(r.value), r.level) << (r.value ? r.value : "(unset)");
    access_entry e{"https", "127.0.0.1:4000", "POST", "/R5_Client\r\nX: \"1\"", 200, 312, "token"};
    EXPECT_EQ(access_line(e), "R5Plugind32: https 127.0.0.1:4000 \"POST /R5_Client??X: ?1?\" 200 312 token");
}
