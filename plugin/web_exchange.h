// One HTTP exchange as the web service's rules see it, apart from any HTTP
// library: the parts of a request that the rules look at, and the reply
// they give, with its exact wire form.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace r5::plugin {

struct web_request {
    std::string method;  // as sent, e.g. "POST"
    std::string target;  // as sent: path and any query, still percent-encoded
    int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
    bool keep_alive = true;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    // Preflight fields: Access-Control-Request-Method / -Headers /
    // -Private-Network.
    std::optional<std::string> request_method;
    std::string request_headers;
    bool request_private_network = false;
    std::string body;

    // The path: the target up to any "?", still percent-encoded.
    std::string path() const;
    bool is_head() const { return method == "HEAD"; }
};

struct web_reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body is already chunked (a JSON reply): no Content-Length.
    bool chunked = false;
    // The connection ends after this reply.
    bool close = false;

    void add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// A short plain-text reply for a status (e.g. 404 "Not Found").
web_reply text_reply(int status, bool close = false);

// The reason phrase of a status ("OK", "Not Found", ...).
const char *reason_phrase(int status);

// The bytes sent for a reply to req: status line, headers (in order, then
// Content-Length unless chunked, then "Connection: close" when the
// connection ends), blank line and body (none for HEAD). An HTTP/1.0
// request gets a chunked body unchunked, with its length, and the
// connection ends.
std::string wire_form(const web_request &req, const web_reply &reply);

}  // namespace r5::plugin
