// Who may use the web service, decided before anything runs: the Host a
// request names (against DNS rebinding) and the Origin of the page that sent
// it (against an optional allow-list).
//
// Host: only the loopback address ("127.0.0.1", "[::1]"), "localhost" or
// the host of the listening address, each with no port or the listener's
// own port, compared without regard to case.
//
// Origins: without an allow-list every origin is served. With one, a
// request carrying an Origin that is not on it is refused; the service's
// own origins (a loopback name or the listening host on one of its two
// ports) are always allowed. Origins are compared in their serialised
// form, scheme and host in lower case, with the scheme's default port
// (80 for http, 443 for https) written out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace r5::plugin {

// The origin in the form compared, or nothing when text is not an origin
// ("scheme://host" or "scheme://host:port", nothing after).
std::optional<std::string> normalised_origin(const std::string &text);

struct origin_list {
    // True when an allow-list is configured, even one whose every entry was
    // refused: a mistyped list shuts pages out rather than letting all in.
    bool active = false;
    std::vector<std::string> origins;  // normalised
    std::vector<std::string> refused;  // entries that are not origins
};

// A list's text: origins separated by white space or commas; "#" starts a
// comment that runs to the end of its line. The list is active when the
// text holds at least one entry.
origin_list parse_origin_list(const std::string &text);

// The allow-list: from env_value (R5_ALLOWED_ORIGINS) when it is set,
// else from the file when it exists, else none (inactive).
origin_list load_origin_list(const char *env_value, const std::string &file);

// What a listener answers to: its listening host (empty for the loopback
// default) and the service's ports (plain and TLS).
struct service_identity {
    std::string listen_host;
    int port = 0;            // this listener's
    std::vector<int> ports;  // the service's
};

bool host_allowed(const std::string &host_header, const service_identity &id);

// True when a request with this Origin header may be served.
bool origin_allowed(const std::string &origin, const origin_list &list, const service_identity &id);

}  // namespace r5::plugin
