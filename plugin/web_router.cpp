/*
 * Decides the answer to a request. refuse_head checks the head. route then sends the request
 * either to a ready reply (static file, preflight or HEAD) or to JSON processing, whose result
 * json_reply wraps.
 */
#include "plugin/web_router.h"

#include "plugin/cors.h"
#include "plugin/request_body.h"

namespace r5::plugin {

std::optional<web_reply> refuse_head(const web_request &head, const web_site &site) {
    // A missing Host is checked first, so it gets 400 even when the Origin would also be refused.
    if (!head.host)
        return text_reply(400, true);
    if (!host_allowed(*head.host, site.identity))
        return text_reply(403, true);
    if (head.origin && !origin_allowed(*head.origin, site.origins, site.identity))
        return text_reply(403, true);
    return std::nullopt;
}

bool is_json_uri(const std::string &path) { return path == "/R5_Client" || path == "/R5_Admin"; }

routed route(const web_request &req, const web_site &site) {
    routed r;
    if (!is_json_uri(req.path())) {
        r.reply = site.files.serve(req);
        return r;
    }
    if (is_preflight(req)) {
        r.reply = preflight_reply(req);
        return r;
    }
    if (req.is_head()) {
        // HEAD gets the headers a JSON reply would have, built from empty text.
        r.reply = json_reply(req, std::string());
        return r;
    }
    r.json = true;
    r.request_text = request_text_from_body(req.body);
    return r;
}

web_reply json_reply(const web_request &req, const std::string &reply_text) {
    web_reply reply;
    add_reply_cors_headers(req, reply);
    reply.add("Content-Type", "application/json");
    // wire_form drops this header for an HTTP/1.0 client.
    reply.add("Transfer-Encoding", "chunked");
    reply.chunked = true;
    reply.body = chunked_body(reply_text);
    return reply;
}

}  // namespace r5::plugin
