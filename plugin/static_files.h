// Static files for every request that is not a JSON request, from the
// service's document root and never from anywhere else.
//
// Only GET and HEAD. A path is percent-decoded once; a bad escape, a NUL or
// a back slash is refused (400). Nothing whose name begins with "." is
// served, at any depth, nor the TLS certificate file (by name, and by
// identity wherever it lies): such names answer 404 as if absent. ".."
// segments and symbolic links that lead out of the root are refused (403).
// Nothing is executed and script names (".cgi", ".php", ".shtml", ".shtm")
// are refused. A directory is answered by its "index.html" or "index.htm";
// there are no listings (404). A missing document root serves nothing.
#pragma once

#include <sys/types.h>

#include <string>

#include "plugin/web_exchange.h"

namespace r5::plugin {

// Largest file served.
constexpr size_t max_static_file = 16 * 1024 * 1024;

class static_site {
public:
    // root: the document root (it need not exist); cert_path: the
    // certificate file, never served.
    static_site(const std::string &root, const std::string &cert_path);

    web_reply serve(const web_request &req) const;

    // The root as resolved at start; empty when it did not exist.
    const std::string &root() const { return root_; }

private:
    bool is_certificate_name(const std::string &resolved) const;
    web_reply send(const std::string &resolved) const;

    std::string root_;
    std::string cert_path_;
    std::string cert_name_;
};

// The media type for a file name, by its extension.
std::string media_type_for(const std::string &name);

// True when a file name may not be served: scripts, password files and any
// name beginning with ".".
bool refused_name(const std::string &name);

// Decodes a request path ("%XX" escapes). False for a bad escape, a decoded
// NUL or a back slash.
bool decode_path(const std::string &encoded, std::string &out);

}  // namespace r5::plugin
