#include "plugin/listen_address.h"

namespace r5::plugin {

namespace {

constexpr char loopback[] = "127.0.0.1";
constexpr char tcp_scheme[] = "tcp://";

bool parse_port(const std::string &digits, int &port) {
    // At most five digits keeps the value within int before the range check; "0" passes, while
    // "65535" and above fail.
    if (digits.empty() || digits.size() > 5)
        return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value >= 65535)
        return false;
    port = value;
    return true;
}

bool valid_host(const std::string &host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

bool parse_listen_address(const std::string &text, listen_address &out) {
    std::string rest = text;
    if (rest.compare(0, sizeof(tcp_scheme) - 1, tcp_scheme) == 0)
        rest.erase(0, sizeof(tcp_scheme) - 1);

    // The last colon is used, so "a:b:80" gives the host "a:b", which valid_host refuses; IPv6
    // literals are not accepted.
    size_t colon = rest.rfind(':');
    listen_address parsed;
    if (colon == std::string::npos) {
        parsed.host = loopback;
        if (!parse_port(rest, parsed.port))
            return false;
    } else {
        std::string host = rest.substr(0, colon);
        if (!parse_port(rest.substr(colon + 1), parsed.port))
            return false;
        if (host.empty()) {
            parsed.host = loopback;
        } else if (valid_host(host)) {
            parsed.host = host;
        } else {
            return false;
        }
    }
    // On any failure out is left as it was.
    out = parsed;
    return true;
}

}  // namespace r5::plugin
