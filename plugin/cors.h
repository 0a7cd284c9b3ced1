// Cross-origin headers: those of every JSON reply, and the answer to a
// browser's preflight.
//
// A JSON reply names the request's Origin in Access-Control-Allow-Origin
// (with "Vary: Origin"), or "*" when there is none, and allows credentials,
// so that credentialed requests of pages work. A preflight (OPTIONS with
// Origin and Access-Control-Request-Method) is answered 204 with the
// methods, the requested headers, Access-Control-Allow-Private-Network
// when asked, and a max-age; nothing runs for it.
#pragma once

#include "plugin/web_exchange.h"

namespace r5::plugin {

// Seconds a browser may keep a preflight's answer.
constexpr int preflight_max_age = 600;

void add_reply_cors_headers(const web_request &req, web_reply &reply);

bool is_preflight(const web_request &req);
web_reply preflight_reply(const web_request &req);

}  // namespace r5::plugin
