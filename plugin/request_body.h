// The JSON request text inside an HTTP body, and the chunked body of a
// reply: the pieces of the HTTP exchange that are this program's own rules
// rather than the HTTP library's.
#pragma once

#include <cstddef>
#include <string>

namespace r5::plugin {

// Largest request body read; a larger one is answered 413.
constexpr size_t max_request_body = 1024 * 1024;

// The request text of a body: what follows "json=" when the body starts
// with it, else empty. Nothing is URL-decoded.
std::string request_text_from_body(const std::string &body);

// The chunked body of a reply text: the text as one chunk (its size in
// upper-case hexadecimal, "%lX\r\n") when it is not empty, then the last
// chunk.
std::string chunked_body(const std::string &reply_text);

}  // namespace r5::plugin
