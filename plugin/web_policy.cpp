/*
 * Checks the Host and Origin of requests against a service_identity and an optional allow-list.
 * normalised_origin and host_allowed both rest on split_authority and valid_host. origin_allowed
 * first looks for an exact match in the list, then falls back to the service's own origins.
 * parse_origin_list builds lists from text, which load_origin_list reads from the environment
 * value or a file.
 */
#include "plugin/web_policy.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace r5::plugin {

namespace {

std::string lower(std::string s) {
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool all_digits(const std::string &s) {
    // At most 5 digits keeps std::stoi in range. valid_port then refuses 0 and values above 65535,
    // such as "70000".
    if (s.empty() || s.size() > 5)
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool valid_port(const std::string &s, int &port) {
    if (!all_digits(s))
        return false;
    port = std::stoi(s);
    return port > 0 && port <= 65535;
}

// A host as it stands in a URL authority: a name or IPv4 address of
// letters, digits, dots and hyphens, or an IPv6 literal in brackets.
bool valid_host(const std::string &host) {
    if (host.empty() || host.size() > 255)
        return false;
    // Inside brackets only hex digits, colons and dots are accepted, so "[::1]" passes and "[]"
    // does not.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            char c = host[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        }
        return true;
    }
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return false;
    }
    return true;
}

// Splits "host[:port]" (host possibly a bracketed IPv6 literal); port is
// empty when absent. False when the form is wrong.
bool split_authority(const std::string &text, std::string &host, std::string &port) {
    size_t colon;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(0, close + 1);
        if (close + 1 == text.size()) {
            port.clear();
            return true;
        }
        if (text[close + 1] != ':')
            return false;
        colon = close + 1;
    } else {
        // The last colon splits off the port. A name with several colons keeps a colon in host,
        // which valid_host then refuses. With no colon, substr takes the whole text as host.
        colon = text.rfind(':');
        host = text.substr(0, colon);
        if (colon == std::string::npos) {
            port.clear();
            return true;
        }
    }
    port = text.substr(colon + 1);
    // A trailing colon with no port, as in "localhost:", is refused.
    return !port.empty();
}

bool loopback_name(const std::string &host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool own_host(const std::string &host, const service_identity &id) {
    // host must already be lower case; only listen_host is lowered here.
    return loopback_name(host) || (!id.listen_host.empty() && host == lower(id.listen_host));
}

}  // namespace

std::optional<std::string> normalised_origin(const std::string &text) {
    size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0)
        return std::nullopt;
    std::string scheme = lower(text.substr(0, sep));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
        return std::nullopt;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    std::string host, port_text;
    if (!split_authority(text.substr(sep + 3), host, port_text) || !valid_host(host))
        return std::nullopt;
    host = lower(host);
    int port = 0;
    if (!port_text.empty()) {
        if (!valid_port(port_text, port))
            return std::nullopt;
    } else if (scheme == "http") {
        port = 80;
    } else if (scheme == "https") {
        port = 443;
    }
    // Other schemes without a port keep port 0 and are written with no port.
    std::string out = scheme + "://" + host;
    if (port != 0)
        out += ":" + std::to_string(port);
    return out;
}

origin_list parse_origin_list(const std::string &text) {
    origin_list list;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line loses its comment, and commas, tabs and carriage returns become spaces before
        // the line is split into words.
        line = line.substr(0, line.find('#'));
        for (auto &c : line) {
            if (c == ',' || c == '\t' || c == '\r')
                c = ' ';
        }
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            list.active = true;
            if (auto o = normalised_origin(word))
                list.origins.push_back(*o);
            else
                list.refused.push_back(word);
        }
    }
    return list;
}

origin_list load_origin_list(const char *env_value, const std::string &file) {
    // A set variable wins even when it is empty, and an empty value gives an inactive list.
    if (env_value != nullptr)
        return parse_origin_list(env_value);
    std::ifstream in(file);
    // A missing or unreadable file also means no list.
    if (!in)
        return origin_list{};
    std::stringstream text;
    text << in.rdbuf();
    return parse_origin_list(text.str());
}

bool host_allowed(const std::string &host_header, const service_identity &id) {
    std::string host, port_text;
    if (!split_authority(host_header, host, port_text) || !valid_host(host))
        return false;
    if (!own_host(lower(host), id))
        return false;
    int port = 0;
    // A Host with a port must name this listener's own port. For example, "localhost:51111" passes
    // only on the listener whose port is 51111.
    return port_text.empty() || (valid_port(port_text, port) && port == id.port);
}

bool origin_allowed(const std::string &origin, const origin_list &list, const service_identity &id) {
    if (!list.active)
        return true;
    auto o = normalised_origin(origin);
    if (!o)
        return false;  // "null" and anything else that names no origin
    for (const auto &allowed : list.origins) {
        if (*o == allowed)
            return true;
    }
    size_t sep = o->find("://");
    std::string scheme = o->substr(0, sep);
    std::string host, port_text;
    int port = 0;
    if ((scheme != "http" && scheme != "https") || !split_authority(o->substr(sep + 3), host, port_text) ||
        !valid_port(port_text, port))
        return false;
    if (!own_host(host, id))
        return false;
    for (int p : id.ports) {
        if (p == port)
            return true;
    }
    return false;
}

}  // namespace r5::plugin
