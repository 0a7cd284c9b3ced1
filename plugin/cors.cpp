/*
 * Builds the cross-origin headers for ordinary replies and the answer to a preflight.
 * preflight_reply copies the asked method and headers into the reply only when they pass token
 * checks, so other request text never reaches a reply header.
 */
#include "plugin/cors.h"

#include <cctype>

namespace r5::plugin {

namespace {

constexpr char allowed_methods[] = "POST, GET, OPTIONS";

bool token_char(char c) {
    // The punctuation allowed in an HTTP token, alongside letters and digits.
    static const char extra[] = "!#$%&'*+-.^_`|~";
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    for (const char *p = extra; *p != '\0'; ++p) {
        if (*p == c)
            return true;
    }
    return false;
}

bool is_token(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (!token_char(c))
            return false;
    }
    return true;
}

// True when s is a list of tokens separated by commas and spaces.
bool is_token_list(const std::string &s) {
    // Empty or all-separator text gives false, so no empty Allow-Headers header is sent. "X-Foo,
    // Content-Type" passes; "X-Foo;" fails.
    bool any = false;
    for (char c : s) {
        if (c == ',' || c == ' ' || c == '\t')
            continue;
        if (!token_char(c))
            return false;
        any = true;
    }
    return any;
}

}  // namespace

void add_reply_cors_headers(const web_request &req, web_reply &reply) {
    // Echoes whatever Origin the request sent; "*" is used only when it has none.
    reply.add("Access-Control-Allow-Origin", req.origin ? *req.origin : "*");
    reply.add("Access-Control-Allow-Credentials", "true");
    reply.add("Vary", "Origin");
}

bool is_preflight(const web_request &req) {
    return req.method == "OPTIONS" && req.origin.has_value() && req.request_method.has_value();
}

web_reply preflight_reply(const web_request &req) {
    web_reply reply;
    reply.status = 204;
    // Dereferenced without a check, so is_preflight must have been true, which guarantees both
    // origin and request_method are present.
    reply.add("Access-Control-Allow-Origin", *req.origin);
    reply.add("Access-Control-Allow-Credentials", "true");
    std::string methods = allowed_methods;
    const std::string &asked = *req.request_method;
    // A token method outside the three is appended: asking for PUT gives "POST, GET, OPTIONS,
    // PUT". A non-token such as "PU T" is left out.
    if (is_token(asked) && asked != "POST" && asked != "GET" && asked != "OPTIONS")
        methods += ", " + asked;
    reply.add("Access-Control-Allow-Methods", methods);
    if (is_token_list(req.request_headers))
        reply.add("Access-Control-Allow-Headers", req.request_headers);
    if (req.request_private_network)
        reply.add("Access-Control-Allow-Private-Network", "true");
    reply.add("Access-Control-Max-Age", std::to_string(preflight_max_age));
    reply.add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
                      "Access-Control-Request-Private-Network");
    return reply;
}

}  // namespace r5::plugin
