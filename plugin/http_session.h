// The connections of a listener on Boost.Beast: each reads one request at a
// time under deadlines and limits, checks its head before its body is read,
// answers static files and host-only functions on the listener's thread and
// hands token requests to the token queue, then writes the reply with this
// program's own framing. Internal to the HTTP server (http_server.h).
//
// Limits: the whole request head (waiting for it included, and a TLS
// client's handshake) within head_deadline; at most max_head_bytes of head
// and max_header_fields fields (431); one Content-Length of digits only and
// no transfer coding but "chunked" (400); a body within body_deadline and
// max_request_body (413); a reply written within write_deadline. A request
// without a body length has none. A client that half-closes after its
// request still gets the reply.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "plugin/connection_table.h"
#include "plugin/web_router.h"

namespace r5::plugin {

constexpr std::chrono::seconds head_deadline{10};
constexpr std::chrono::seconds body_deadline{30};
constexpr std::chrono::seconds write_deadline{30};
constexpr std::chrono::seconds close_deadline{2};
constexpr size_t max_head_bytes = 8192;
constexpr size_t max_header_fields = 64;
// TLS sessions one listener holds at most (each costs about 70 KiB in
// Asio's OpenSSL stream); beyond it the longest idle one makes room.
// Connections that have sent nothing yet cost little and are not counted.
constexpr size_t max_tls_sessions = 256;

// What the connections of one listener share. Lives on the listener and
// outlives every connection: the listener destroys its io_context (and so
// the connections still queued there) only after every token job of its
// connections has come back.
struct server_core {
    server_core(web_site site_in, boost::asio::ssl::context *tls_in, size_t connection_limit)
        : site(std::move(site_in)), tls(tls_in), table(connection_limit, max_tls_sessions) {}

    web_site site;
    boost::asio::ssl::context *tls;  // null on the plain listener
    connection_table table;
    boost::asio::io_context ioc{1};

    // Token jobs handed out and not yet come back.
    void job_started();
    void job_finished();
    void wait_for_jobs();
    std::atomic<bool> stopping{false};

private:
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    size_t jobs_ = 0;
};

// Serves an accepted connection (admitted to the table already).
void start_connection(server_core &core, boost::asio::ip::tcp::socket socket);

}  // namespace r5::plugin
