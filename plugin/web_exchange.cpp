/*
 * Turns a web_reply into the bytes sent. wire_form uses the request's version and keep-alive to
 * decide whether the connection closes and whether the body stays chunked. text_reply and
 * reason_phrase supply the status texts.
 */
#include "plugin/web_exchange.h"

#include <cstdlib>

namespace r5::plugin {

namespace {

// The text of a chunked body: its chunks joined, without their framing.
std::string unchunked(const std::string &chunked) {
    // Reads each hex size line and copies that many bytes. For "5\r\nhello\r\n0\r\n\r\n" the
    // result is "hello". A zero size, a missing line end or a chunk running past the text ends the
    // loop with what has been joined so far.
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t eol = chunked.find("\r\n", pos);
        if (eol == std::string::npos)
            return out;
        size_t size = std::strtoul(chunked.substr(pos, eol - pos).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0 || pos + size > chunked.size())
            return out;
        out.append(chunked, pos, size);
        // The 2 skips the CRLF that follows each chunk's data.
        pos += size + 2;
    }
}

}  // namespace

std::string web_request::path() const { return target.substr(0, target.find('?')); }

const char *reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

web_reply text_reply(int status, bool close) {
    web_reply r;
    r.status = status;
    r.close = close;
    r.add("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(reason_phrase(status)) + "\n";
    return r;
}

std::string wire_form(const web_request &req, const web_reply &reply) {
    // An HTTP/1.0 client cannot read chunked framing. Its body is unchunked so that it can get a
    // Content-Length, and its connection closes.
    const bool old_client = req.version < 11;
    const bool close = reply.close || !req.keep_alive || old_client;
    const bool chunked = reply.chunked && !old_client;
    const std::string body = reply.chunked && old_client ? unchunked(reply.body) : reply.body;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers) {
        if (!chunked && h.first == "Transfer-Encoding")
            continue;
        out += h.first + ": " + h.second + "\r\n";
    }
    // 1xx and 204 replies carry no Content-Length.
    if (!chunked && reply.status != 204 && reply.status >= 200)
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD reply keeps the Content-Length of the body it leaves out.
    if (!req.is_head())
        out += body;
    return out;
}

}  // namespace r5::plugin
