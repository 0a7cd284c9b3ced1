/*
 * Runs an asynchronous TCP listener on the io_context held by server_core. bind opens and listens
 * on the first resolved IPv4 address that succeeds. run posts the first accept and then runs the
 * context, and each accepted socket goes to start_connection if the connection table admits it.
 * The accept loop re-arms after every connection, or after a 100 ms pause when an accept fails.
 * stop sets the stopping flag and stops the context, and the destructor waits for outstanding
 * token jobs before it cancels the timer and closes the acceptor.
 */
#include "plugin/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

#include "plugin/descriptor_limit.h"
#include "plugin/http_session.h"

namespace r5::plugin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t descriptor_reserve = 64;
constexpr size_t most_connections = 8192;
constexpr size_t fewest_connections = 16;
constexpr std::chrono::milliseconds accept_pause{100};

}  // namespace

size_t connection_limit() {
    // Half of what remains after a 64-descriptor reserve, clamped to between 16 and 8192. For
    // example, a limit of 1024 gives (1024 - 64) / 2 = 480, a limit of 100 gives 18, and a limit
    // of 64 or less gives 0, which is raised to 16. An unknown limit defaults to 2 * 8192 + 64,
    // which gives 8192.
    const size_t open_max = open_descriptor_limit().value_or(2 * most_connections + descriptor_reserve);
    size_t half = open_max > descriptor_reserve ? (open_max - descriptor_reserve) / 2 : 0;
    return std::clamp(half, fewest_connections, most_connections);
}

struct http_server::impl {
    impl(web_site site, bool tls)
        : tls_ctx(tls ? std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server) : nullptr),
          core(std::move(site), tls_ctx.get(), connection_limit()), acceptor(core.ioc), pause(core.ioc) {}

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            // An aborted accept or a closed acceptor ends the loop without re-arming it, which is
            // how closing the acceptor stops accepting.
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (ec) {
                // Out of descriptors or the like: try again shortly rather
                // than spin.
                pause.expires_after(accept_pause);
                pause.async_wait([this](error_code wec) {
                    if (!wec)
                        accept();
                });
                return;
            }
            // A socket that is not admitted is never moved, so it is destroyed at the end of this
            // handler, which closes the connection.
            if (core.table.admit())
                start_connection(core, std::move(socket));
            accept();
        });
    }

    std::unique_ptr<asio::ssl::context> tls_ctx;  // outlives every connection
    // core must be built after tls_ctx, because it receives tls_ctx's pointer, and before acceptor
    // and pause, because both are built on core.ioc.
    server_core core;
    tcp::acceptor acceptor;  // destroyed before the io_context
    asio::steady_timer pause;
    bool bound = false;
};

http_server::http_server(web_site site, bool tls) : impl_(std::make_unique<impl>(std::move(site), tls)) {}

http_server::~http_server() {
    stop();
    // Connections waiting for a token job are destroyed with the io_context
    // only once every job has come back.
    impl_->core.wait_for_jobs();
    error_code ec;
    impl_->pause.cancel();
    impl_->acceptor.close(ec);
}

SSL_CTX *http_server::tls_context() { return impl_->tls_ctx ? impl_->tls_ctx->native_handle() : nullptr; }

bool http_server::bind(const listen_address &addr, std::string &error) {
    error_code ec;
    tcp::resolver resolver(impl_->core.ioc);
    auto results =
        resolver.resolve(tcp::v4(), addr.host, std::to_string(addr.port), tcp::resolver::numeric_service, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    for (const auto &entry : results) {
        tcp::acceptor &a = impl_->acceptor;
        a.open(entry.endpoint().protocol(), ec);
        if (ec)
            continue;
        // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind
        // the same port.
        a.set_option(asio::socket_base::reuse_address(true), ec);
        a.bind(entry.endpoint(), ec);
        if (!ec)
            a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            impl_->bound = true;
            return true;
        }
        error_code ignored;
        a.close(ignored);
    }
    // ec holds the last candidate's failure. If there were no candidates, it is empty and the
    // fixed text is used instead.
    error = ec ? ec.message() : "no address";
    return false;
}

void http_server::run() {
    // If bind never succeeded, or stop came first, no accept is posted. The work guard still keeps
    // run from returning until the context is stopped.
    if (impl_->bound && !impl_->core.stopping)
        asio::post(impl_->core.ioc, [this] { impl_->accept(); });
    auto guard = asio::make_work_guard(impl_->core.ioc);
    impl_->core.ioc.run();
}

void http_server::stop() {
    impl_->core.stopping = true;
    // stopping is set before the context stops, so a later run posts no accept.
    impl_->core.ioc.stop();
}

}  // namespace r5::plugin
