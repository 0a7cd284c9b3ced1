// Static file service for every request that is not a JSON request.
//
// Files are served from the process's current directory and never from
// outside it: paths with ".." are refused and symbolic links that lead out
// are not followed. Nothing is executed: names that a web server would run
// as scripts (".cgi", ".php", ".shtml", ".shtm") and password files
// (".htpasswd") are refused. A directory is answered with its index file
// ("index.html" or "index.htm") or a listing of its entries.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace r5::plugin {

void serve_static(const httplib::Request &req, httplib::Response &res);

// The media type for a file name, by its extension.
std::string media_type_for(const std::string &name);

// True when a file name may not be served (scripts, password files).
bool refused_name(const std::string &name);

}  // namespace r5::plugin
