/*
 * Provides the encoding helpers, the builder for the exact reply text the tests compare against,
 * and the fixture's methods. SetUp makes a temporary directory with bus and www subdirectories and
 * constructs the virtual token on that bus. start_service then launches the plugin on freshly
 * picked ports, and call and call_json post JSON to it. list_token must run before with_uid, open
 * or anything else that reads uid_, because only it fills uid_. TearDown stops the service with
 * SIGTERM and expects exit status 0, then releases the token and the directory in that order.
 */
#include "served_token.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>

namespace r5::test {

std::string b64(const std::string &bytes) {
    // Allows 4 characters for every 3 input bytes, rounded up, plus one byte for the NUL that
    // EVP_EncodeBlock writes. For 5 bytes that is 4*((5+2)/3)+1 = 9, and resizing to the returned
    // 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unb64(const std::string &text) {
    // EVP_DecodeBlock counts padding as zero bytes and returns a negative value on bad input,
    // which becomes an empty string. Trailing '=' characters are subtracted: 4 characters ending
    // in one '=' decode to 3, minus 1, giving 2 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::string();
    size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = (text.size() > 1 && text[text.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string hex_upper(const std::string &bytes) {
    std::string out;
    char pair[3];
    for (char c : bytes) {
        // The cast to unsigned char stops bytes above 0x7F from sign-extending, so 0xFF gives "FF"
        // rather than a longer string.
        std::snprintf(pair, sizeof(pair), "%02X", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

// Returns the raw 20-byte digest, not text. Pass it through hex_upper or b64 before comparing it
// with reply fields.
std::string sha1(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof(d));
}

// The std::map sorts the members by key, so status_reply comes out as errorCode, function, rtn
// whatever order it is given in. For a duplicate key the map keeps the first value. Values are
// pasted in verbatim.
std::string styled(std::initializer_list<std::pair<std::string, std::string>> list) {
    std::map<std::string, std::string> members(list.begin(), list.end());
    std::string out = "{\n";
    bool first = true;
    for (const auto &m : members) {
        if (!first)
            out += ",\n";
        first = false;
        out += "   \"" + m.first + "\" : " + m.second;
    }
    return out + "\n}\n";
}

std::string jstr(const std::string &ascii) { return "\"" + ascii + "\""; }

std::string status_reply(const std::string &function, uint32_t status) {
    return styled({{"function", jstr(function)},
                   {"errorCode", std::to_string(status)},
                   {"rtn", std::to_string(status)}});
}

void served_token::SetUp() {
    dir_ = std::make_unique<temp_dir>("r5plugin");
    std::string bus = dir_->file("bus");
    ::mkdir(bus.c_str(), 0700);
    std::string www = dir_->file("www");
    ::mkdir(www.c_str(), 0700);
    vtoken_options vo;
    vo.bus_dir = bus;
    vo.state_file = dir_->file("token.state");
    vo.control_path = dir_->file("control.sock");
    vo.interfaces = "hid-feature";
    vo.extra_args = token_args();
    token_ = std::make_unique<vtoken_process>(vo);
}

void served_token::start_service(bool wait_tls) {
    // Tries up to five port pairs. A start counts as ready only when the expected "Starting
    // qPlugin" line appears; with wait_tls that line names port_ + 10.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = pick_port_pair();
        plugin_options o;
        o.args = {std::to_string(port_)};
        o.work_dir = dir_->path();  // never served: the document root is www
        o.www_dir = dir_->file("www");
        o.bus_dir = dir_->file("bus");
        o.output_dir = dir_->path();
        o.env = service_env_;
        plugin_ = std::make_unique<plugin_process>(o);
        std::string want = "Starting qPlugin: " + std::to_string(wait_tls ? port_ + 10 : port_) + "\n";
        if (plugin_->wait_for_output(want))
            return;
        // Lost a race for the ports: try others.
        plugin_.reset();
    }
    FAIL() << "the service did not start";
}

void served_token::TearDown() {
    if (plugin_) {
        EXPECT_EQ(plugin_->signal_and_wait(SIGTERM), 0) << plugin_->err();
    }
    plugin_.reset();
    token_.reset();
    dir_.reset();
}

std::string served_token::call(const Json::Value &request) {
    // FastWriter produces compact JSON text, which is posted as the body.
    Json::FastWriter w;
    std::string text = w.write(request);
    return post_json(port_, text);
}

Json::Value served_token::call_json(const Json::Value &request) {
    std::string reply = call(request);
    Json::Value v;
    // An empty reply returns a null value without a parse expectation, so callers can test for no
    // answer.
    if (reply.empty())
        return v;
    Json::Reader r;
    EXPECT_TRUE(r.parse(reply, v)) << reply;
    return v;
}

Json::Value served_token::req(const std::string &function) {
    Json::Value v(Json::objectValue);
    v["function"] = function;
    return v;
}

Json::Value served_token::with_uid(const std::string &function) {
    Json::Value v = req(function);
    v["keyUID"] = uid_;
    return v;
}

// Also checks that errorCode equals rtn and that the function name is echoed. It returns
// 0xFFFFFFFF when the reply is not an object, so the caller's status comparison fails as well.
uint32_t served_token::status_of(const Json::Value &request) {
    Json::Value v = call_json(request);
    EXPECT_TRUE(v.isObject()) << request.toStyledString();
    if (!v.isObject())
        return 0xFFFFFFFF;
    EXPECT_EQ(v["errorCode"], v["rtn"]);
    EXPECT_EQ(v["function"].asString(), request["function"].asString());
    return v["errorCode"].asUInt();
}

std::string served_token::list_token() {
    // Expects exactly one device, then asks QuibexGetUID for keyIndex 1 and keeps its outData as
    // uid_.
    Json::Value find = call_json(req("QuibexFindDevice"));
    EXPECT_EQ(find["devCount"].asUInt(), 1u) << find.toStyledString();
    Json::Value get = req("QuibexGetUID");
    get["keyIndex"] = 1;
    Json::Value uid = call_json(get);
    EXPECT_EQ(uid["errorCode"].asUInt(), 0u);
    uid_ = uid["outData"].asString();
    return uid_;
}

uint32_t served_token::open(const std::string &pin, uint32_t type) {
    Json::Value r = with_uid("QuibexOpen");
    r["passWd"] = pin;
    r["passWdType"] = type;
    return status_of(r);
}

}  // namespace r5::test
