/*
 * Extracts the request text from a "json=" body and frames a reply text as an HTTP chunked body.
 */
#include "plugin/request_body.h"

#include <cstdio>

namespace r5::plugin {

namespace {

constexpr char json_prefix[] = "json=";
constexpr size_t json_prefix_len = sizeof(json_prefix) - 1;

}  // namespace

std::string request_text_from_body(const std::string &body) {
    if (body.compare(0, json_prefix_len, json_prefix) != 0)
        return std::string();
    return body.substr(json_prefix_len);
}

std::string chunked_body(const std::string &reply_text) {
    std::string out;
    if (!reply_text.empty()) {
        char size_line[50];
        // A 26-byte reply gives the size line "1A\r\n"; an empty reply produces only the last
        // chunk "0\r\n\r\n".
        std::snprintf(size_line, sizeof(size_line), "%lX\r\n", static_cast<unsigned long>(reply_text.size()));
        out += size_line;
        out += reply_text;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

}  // namespace r5::plugin
