// The HTTP face of a listener: JSON requests on "/R5_Client" and
// "/R5_Admin" (any method, the same processing for both), static files for
// everything else.
//
// A JSON reply is "200 OK" with permissive cross-origin headers and a
// chunked body: the reply text as one chunk (size in upper-case hex) and the
// last chunk. The body is framed here rather than by the library, so that
// the chunk size line is exactly "%lX\r\n".
#pragma once

#include <cstddef>
#include <string>

namespace httplib {
class Server;
struct Request;
}

namespace r5::plugin {

// Largest request body read; larger ones are answered 413.
constexpr size_t max_request_body = 1024 * 1024;

// Sets the routes and the connection limits on a server.
void install_routes(httplib::Server &server);

// True when the request's URI (its path before any query, as sent) is one of
// the two fixed URIs.
bool is_json_uri(const httplib::Request &req);

// The request text of a body: what follows "json=" when the body starts
// with it, else empty.
std::string request_text_from_body(const std::string &body);

// The chunked body of a reply text: one chunk when the text is not empty,
// then the last chunk.
std::string chunked_body(const std::string &reply_text);

}  // namespace r5::plugin
