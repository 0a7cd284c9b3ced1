#include "plugin/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace r5::plugin {

namespace {

constexpr size_t read_piece = 64 * 1024;

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void answer(httplib::Response &res, int status, const std::string &text)
{
    res.status = status;
    res.set_content(text, "text/plain");
}

bool resolve(const std::string &path, std::string &out)
{
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
        return false;
    out = buf;
    return true;
}

bool inside(const std::string &root, const std::string &path)
{
    if (path == root)
        return true;
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// A request path is acceptable when it is absolute and has no "..", no
// empty bytes and no back slashes that another system would read as
// separators.
bool acceptable_path(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    if (path.size() > 1 && path[1] == '/')
        return false;  // would read as another host in a redirect
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        if (path.compare(pos, next - pos, "..") == 0 && next - pos == 2)
            return false;
        pos = next + 1;
    }
    return true;
}

std::string html_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string url_escape(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void list_directory(const std::string &dir, const std::string &uri, httplib::Response &res)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        answer(res, 403, "Forbidden");
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || refused_name(name))
            continue;
        names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());

    std::string html = "<html><head><title>Index of " + html_escape(uri) + "</title></head><body>\n<h1>Index of " +
                       html_escape(uri) + "</h1>\n<ul>\n";
    for (const auto &name : names) {
        struct stat st;
        bool is_dir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::string shown = name + (is_dir ? "/" : "");
        html += "<li><a href=\"" + url_escape(name) + (is_dir ? "/" : "") + "\">" + html_escape(shown) + "</a></li>\n";
    }
    html += "</ul>\n</body></html>\n";
    res.status = 200;
    res.set_content(html, "text/html; charset=utf-8");
}

void send_file(const std::string &path, httplib::Response &res)
{
    // O_NONBLOCK: a name swapped for a FIFO must not hold the worker up.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        answer(res, 404, "Not Found");
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        answer(res, 404, "Not Found");
        return;
    }
    auto file = std::shared_ptr<int>(new int(fd), [](int *p) {
        ::close(*p);
        delete p;
    });
    size_t size = static_cast<size_t>(st.st_size);
    res.status = 200;
    if (size == 0) {
        res.set_content("", media_type_for(path));
        return;
    }
    res.set_content_provider(size, media_type_for(path), [file](size_t offset, size_t length, httplib::DataSink &sink) {
        std::vector<char> buf(std::min(length, read_piece));
        ssize_t n = ::pread(*file, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n <= 0)
            return false;  // the file shrank or failed: end the connection
        return sink.write(buf.data(), static_cast<size_t>(n));
    });
}

}  // namespace

std::string media_type_for(const std::string &name)
{
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".css", "text/css"},
        {".js", "application/javascript"}, {".json", "application/json"}, {".txt", "text/plain"},
        {".xml", "text/xml"},         {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},     {".pdf", "application/pdf"},   {".wasm", "application/wasm"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},
    };
    for (const auto &t : types) {
        if (ends_with(name, t.first))
            return t.second;
    }
    return "application/octet-stream";
}

bool refused_name(const std::string &name)
{
    std::string base = base_name(name);
    static const char *const scripts[] = {".cgi", ".php", ".shtml", ".shtm"};
    for (const char *tail : scripts) {
        if (ends_with(base, tail))
            return true;
    }
    return base == ".htpasswd";
}

void serve_static(const httplib::Request &req, httplib::Response &res)
{
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        answer(res, 405, "Method Not Allowed");
        return;
    }
    if (!acceptable_path(req.path)) {
        answer(res, 403, "Forbidden");
        return;
    }
    std::string root;
    if (!resolve(".", root)) {
        answer(res, 404, "Not Found");
        return;
    }
    std::string target;
    if (!resolve(root + req.path, target)) {
        answer(res, 404, "Not Found");
        return;
    }
    if (!inside(root, target)) {
        answer(res, 403, "Forbidden");
        return;
    }
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
        answer(res, 404, "Not Found");
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (req.path.back() != '/') {
            res.set_redirect(req.path + "/", 301);
            return;
        }
        for (const char *index : {"index.html", "index.htm"}) {
            std::string candidate;
            struct stat ist;
            if (resolve(target + "/" + index, candidate) && inside(root, candidate) &&
                ::stat(candidate.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
                send_file(candidate, res);
                return;
            }
        }
        list_directory(target, req.path, res);
        return;
    }
    if (!S_ISREG(st.st_mode) || refused_name(target) || refused_name(req.path)) {
        answer(res, 403, "Forbidden");
        return;
    }
    send_file(target, res);
}

}  // namespace r5::plugin
