// The web service's access log: one line per request on the standard error
// stream, off unless the environment variable R5_DEBUG is 1 or more (read
// once). A line names the listener, the peer, the method, the path without
// its query, the status, the reply's size and why a request was refused;
// never a body, so never a PIN or a key.
#pragma once

#include <cstddef>
#include <string>

namespace r5::plugin {

// True when R5_DEBUG is set to a number of 1 or more.
bool access_log_enabled();

// The value of R5_DEBUG's text as a level (0 when not a number).
int debug_level(const char *text);

struct access_entry {
    const char *listener;  // "http" or "https"
    std::string peer;
    std::string method;
    std::string path;  // without the query
    int status = 0;
    size_t bytes = 0;
    const char *note = "";  // e.g. "host refused", "token"
};

// The line written for an entry, without its line end.
std::string access_line(const access_entry &e);

// Writes the line when the log is on.
void log_access(const access_entry &e);

// Writes a free-form diagnostic line when the log is on.
void log_note(const std::string &text);

}  // namespace r5::plugin
