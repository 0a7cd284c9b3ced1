#include "plugin/http_front.h"

#include <sys/socket.h>

#include <httplib.h>

#include <cstdio>
#include <memory>

#include "plugin/json_protocol.h"
#include "plugin/static_files.h"

namespace r5::plugin {

namespace {

constexpr char json_prefix[] = "json=";
constexpr size_t json_prefix_len = sizeof(json_prefix) - 1;
constexpr size_t worker_threads = 32;
constexpr size_t keep_alive_requests = 100;
constexpr time_t keep_alive_seconds = 2;
constexpr time_t io_timeout_seconds = 5;

void set_cors_headers(httplib::Response &res)
{
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Credentials", "true");
}

void send_json_reply(httplib::Response &res, const std::string &reply_text)
{
    res.status = 200;
    set_cors_headers(res);
    res.set_header("Transfer-Encoding", "chunked");
    auto body = std::make_shared<std::string>(chunked_body(reply_text));
    // Written as it stands: the library adds neither a length nor its own
    // chunk framing to a provider without length.
    res.set_content_provider("text/plain", [body](size_t offset, httplib::DataSink &sink) {
        if (offset < body->size() && !sink.write(body->data() + offset, body->size() - offset))
            return false;
        sink.done();
        return true;
    });
}

void answer_json_request(const std::string &body, httplib::Response &res)
{
    send_json_reply(res, process_request(request_text_from_body(body)));
}

// Methods whose body the library does not read (GET, HEAD, OPTIONS).
void on_request(const httplib::Request &req, httplib::Response &res)
{
    if (is_json_uri(req)) {
        answer_json_request(req.body, res);
        return;
    }
    serve_static(req, res);
}

// Methods with a body: it is read here, within max_request_body.
void on_request_with_body(const httplib::Request &req, httplib::Response &res,
                          const httplib::ContentReader &reader)
{
    std::string body;
    bool too_large = false;
    bool read_ok;
    if (req.is_multipart_form_data()) {
        read_ok = reader([](const httplib::MultipartFormData &) { return true; },
                         [](const char *, size_t) { return true; });
    } else {
        read_ok = reader([&](const char *data, size_t len) {
            if (body.size() + len > max_request_body) {
                too_large = true;
                return false;
            }
            body.append(data, len);
            return true;
        });
    }
    if (!is_json_uri(req)) {
        serve_static(req, res);
        return;
    }
    if (!read_ok) {
        set_cors_headers(res);
        res.status = (too_large || res.status == 413) ? 413 : 400;
        return;
    }
    answer_json_request(body, res);
}

// Methods the library has no route for (CONNECT, TRACE, PRI).
httplib::Server::HandlerResponse on_other_method(const httplib::Request &req, httplib::Response &res)
{
    static const char *const routed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char *m : routed) {
        if (req.method == m)
            return httplib::Server::HandlerResponse::Unhandled;
    }
    if (is_json_uri(req)) {
        send_json_reply(res, process_request(std::string()));
    } else {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
    }
    return httplib::Server::HandlerResponse::Handled;
}

// The library adds a content type and a keep-alive notice to every head;
// a JSON reply's head carries only the cross-origin headers and the
// transfer coding, as pages of the Windows program saw it.
void trim_json_head(const httplib::Request &req, httplib::Response &res)
{
    if (!is_json_uri(req) || res.get_header_value("Transfer-Encoding") != "chunked")
        return;
    res.headers.erase("Content-Type");
    res.headers.erase("Keep-Alive");
}

}  // namespace

bool is_json_uri(const httplib::Request &req)
{
    std::string uri = req.target.substr(0, req.target.find('?'));
    return uri == "/R5_Client" || uri == "/R5_Admin";
}

std::string request_text_from_body(const std::string &body)
{
    if (body.compare(0, json_prefix_len, json_prefix) != 0)
        return std::string();
    return body.substr(json_prefix_len);
}

std::string chunked_body(const std::string &reply_text)
{
    std::string out;
    if (!reply_text.empty()) {
        char size_line[50];
        std::snprintf(size_line, sizeof(size_line), "%lX\r\n", static_cast<unsigned long>(reply_text.size()));
        out += size_line;
        out += reply_text;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

void install_routes(httplib::Server &server)
{
    server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    server.set_keep_alive_max_count(keep_alive_requests);
    server.set_keep_alive_timeout(keep_alive_seconds);
    server.set_read_timeout(io_timeout_seconds, 0);
    server.set_write_timeout(io_timeout_seconds, 0);
    server.set_payload_max_length(max_request_body);
    server.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
    // would let a second process bind the same port.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    const std::string any = ".*";
    server.Get(any, on_request);
    server.Options(any, on_request);
    server.Post(any, on_request_with_body);
    server.Put(any, on_request_with_body);
    server.Patch(any, on_request_with_body);
    server.Delete(any, on_request_with_body);
    server.set_pre_routing_handler(on_other_method);
    server.set_post_routing_handler(trim_json_head);
}

}  // namespace r5::plugin
