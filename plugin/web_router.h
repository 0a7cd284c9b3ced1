// What the web service answers, apart from the HTTP library: the checks on
// a request's head, then the JSON request, the preflight or the static
// file its URI leads to.
//
// "/R5_Client" and "/R5_Admin" (exact, case-sensitive, any query ignored)
// take JSON requests with any method; the reply is always 200 with the
// reply text as one chunk. HEAD and preflights on them run nothing. Every
// other URI is a static file.
#pragma once

#include <optional>
#include <string>

#include "plugin/static_files.h"
#include "plugin/web_exchange.h"
#include "plugin/web_policy.h"

namespace r5::plugin {

// What one listener serves, fixed at its start.
struct web_site {
    service_identity identity;
    origin_list origins;
    static_site files;
};

// The refusal of a request by its head, before its body is read or
// anything runs: 400 without a Host, 403 for a Host the service does not
// answer to or an Origin the allow-list does not name. Nothing when the
// request may go on. A refusal ends the connection.
std::optional<web_reply> refuse_head(const web_request &head, const web_site &site);

bool is_json_uri(const std::string &path);

struct routed {
    // True when request_text is to be processed by the JSON protocol and
    // answered with json_reply; else reply is the answer.
    bool json = false;
    std::string request_text;
    web_reply reply;
};

routed route(const web_request &req, const web_site &site);

// The reply to a JSON request: 200, the cross-origin headers, the content
// type and the chunked reply text.
web_reply json_reply(const web_request &req, const std::string &reply_text);

}  // namespace r5::plugin
