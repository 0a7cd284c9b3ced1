/*
 * Serves static files below a document root that is resolved once, and checks each request in
 * layers before any file is opened. serve limits the method, percent-decodes the path and rejects
 * traversal and hidden segments in the text. It then resolves the path through static_fs and
 * checks again that the real target lies inside the root and has no hidden segment, because links
 * can change both. A directory redirects to a trailing slash or yields an index file. A regular
 * file goes through send, which refuses the certificate by name and by identity before file_reply
 * reads it.
 */
#include "plugin/static_files.h"

#include "plugin/module_path.h"
#include "plugin/service_paths.h"
#include "plugin/static_fs.h"

#include <algorithm>
#include <cctype>

namespace r5::plugin {

namespace {

bool ends_with(const std::string &s, const std::string &tail) {
    // Compares from the end, ignoring case, so "INDEX.HTML" matches ".html".
    return s.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

using static_fs::resolve;

// Prefix test that respects path components: with root "/srv/www", "/srv/www/a" is inside and
// "/srv/wwwx" is not; a root of "/" admits every absolute path.
bool inside(const std::string &root, const std::string &path) {
    if (path == root)
        return true;
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Gives the value of one hexadecimal digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

enum class verdict { ok, traversal, hidden };

// Looks at each segment of a decoded path (or of a resolved path below the
// root): ".." leads out, a segment beginning with "." is hidden.
verdict segments(const std::string &path) {
    size_t pos = 0;
    // The loop runs while pos <= size, so the last segment is examined too, even when it is empty
    // after a trailing slash; "/a/.." yields "", "a" and "..".
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        std::string seg = path.substr(pos, next - pos);
        if (seg == "..")
            return verdict::traversal;
        // refused_name also catches script extensions, so "/x.php" counts as hidden and answers
        // 404.
        if (!seg.empty() && refused_name(seg))
            return verdict::hidden;
        pos = next + 1;
    }
    return verdict::ok;
}

// The file's contents; 404 when it is not a regular file or is the
// certificate (the same file as cert, when cert_known).
web_reply file_reply(const std::string &path, const static_fs::identity &cert, bool cert_known) {
    web_reply reply;
    static_fs::identity id;
    const static_fs::read_result r = static_fs::read_file(path, max_static_file, reply.body, id);
    // The identity comes from the opened file, so a hard link to the certificate under another
    // name is still refused.
    if (r == static_fs::read_result::not_regular || (cert_known && id == cert))
        return text_reply(404);
    if (r == static_fs::read_result::too_large)
        return text_reply(403);
    reply.add("Content-Type", media_type_for(path));
    reply.add("X-Content-Type-Options", "nosniff");
    reply.add("Cache-Control", "no-cache");
    return reply;
}

}  // namespace

bool decode_path(const std::string &encoded, std::string &out) {
    out.clear();
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%') {
            // A trailing "%" or "%4" fails. "%2e%2e" becomes ".." here, so encoded traversal is
            // caught by the segment checks that follow.
            if (i + 2 >= encoded.size())
                return false;
            int hi = hex_value(encoded[i + 1]);
            int lo = hex_value(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // This check runs after decoding, so "%00" and "%5C" are refused just like a literal back
        // slash.
        if (c == '\0' || c == '\\')
            return false;
        out += c;
    }
    return true;
}

std::string media_type_for(const std::string &name) {
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ts", "text/plain; charset=utf-8"},
    };
    for (const auto &t : types) {
        if (ends_with(name, t.first))
            return t.second;
    }
    return "application/octet-stream";
}

bool refused_name(const std::string &name) {
    // Only the last path part is tested; directory names such as ".git" are caught because
    // segments calls this for each part.
    std::string base = base_name(name);
    if (!base.empty() && base[0] == '.')
        return true;
    static const char *const scripts[] = {".cgi", ".php", ".shtml", ".shtm"};
    for (const char *tail : scripts) {
        if (ends_with(base, tail))
            return true;
    }
    return false;
}

static_site::static_site(const std::string &root, const std::string &cert_path) {
    // The root is resolved once. When it does not exist, root_ stays empty and serve answers 404
    // to every path.
    if (!resolve(root, root_))
        root_.clear();
    cert_path_ = cert_path;
    cert_name_ = base_name(cert_path);
}

bool static_site::is_certificate_name(const std::string &resolved) const {
    std::string name = base_name(resolved);
    // Refuses both the fixed "https_ssl.dat" and the configured certificate's own file name, in
    // any directory.
    return name == certificate_file_name || (!cert_name_.empty() && name == cert_name_);
}

web_reply static_site::send(const std::string &resolved) const {
    if (is_certificate_name(resolved))
        return text_reply(404);
    // The certificate's identity is taken now, so that a file put in its
    // place since the start is recognised too.
    static_fs::identity cert;
    // When the certificate path cannot be read, the identity check is skipped and only the name
    // checks apply.
    bool cert_known = !cert_path_.empty() && static_fs::identity_of(cert_path_, cert);
    return file_reply(resolved, cert, cert_known);
}

web_reply static_site::serve(const web_request &req) const {
    if (req.method != "GET" && req.method != "HEAD") {
        web_reply r = text_reply(405);
        r.add("Allow", "GET, HEAD");
        return r;
    }
    std::string path;
    if (!decode_path(req.path(), path) || path.empty() || path[0] != '/')
        return text_reply(400);
    if (path.size() > 1 && path[1] == '/')
        return text_reply(400);  // would read as another host in a redirect
    switch (segments(path)) {
    case verdict::traversal: return text_reply(403);
    case verdict::hidden: return text_reply(404);
    case verdict::ok: break;
    }
    if (root_.empty())
        return text_reply(404);
    std::string target;
    // Resolving follows every link, so the checks below judge the real target rather than the
    // requested name.
    if (!resolve(root_ + path, target))
        return text_reply(404);
    if (!inside(root_, target))
        return text_reply(403);
    // Through links: what the name resolves to must not be hidden either.
    if (segments(target.substr(root_.size())) != verdict::ok)
        return text_reply(404);
    const static_fs::kind k = static_fs::kind_of(target);
    if (k == static_fs::kind::missing)
        return text_reply(404);
    if (k == static_fs::kind::directory) {
        // Redirects "/docs" to "/docs/" using the original encoded path, so relative links in the
        // index resolve under the directory.
        if (path.back() != '/') {
            web_reply r = text_reply(301);
            r.add("Location", req.path() + "/");
            return r;
        }
        for (const char *index : {"index.html", "index.htm"}) {
            std::string candidate;
            // Each index candidate gets the same inside and segment checks, because index.html may
            // itself be a link.
            if (resolve(target + "/" + index, candidate) && inside(root_, candidate) &&
                segments(candidate.substr(root_.size())) == verdict::ok &&
                static_fs::kind_of(candidate) == static_fs::kind::regular)
                return send(candidate);
        }
        return text_reply(404);  // no listings
    }
    if (k != static_fs::kind::regular)
        return text_reply(403);
    return send(target);
}

}  // namespace r5::plugin
