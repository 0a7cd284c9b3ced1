/*
 * Runs each listener on its own thread: parse the port text, build the site and the server, bind,
 * load the certificate for TLS, then serve until stopped. A failure while starting is printed to
 * stderr and asks for a process stop through the shared stop_signal. The server lives on the
 * listener thread's stack; stopping_ and server_, guarded by the mutex, let stop() from another
 * thread reach it, and a stop that arrives before serving makes run() return without serving.
 */
#include "plugin/listener.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "plugin/access_log.h"
#include "plugin/http_server.h"
#include "plugin/listen_address.h"
#include "plugin/module_path.h"
#include "plugin/port_text.h"
#include "plugin/service_paths.h"
#include "plugin/tls_context.h"

namespace r5::plugin {

namespace {

// The site a listener serves: its Host names, the service's two ports, the
// allow-list and the document root.
web_site make_site(bool tls, const listen_address &addr) {
    service_identity id;
    // listen_host stays empty for loopback and is set for any other address.
    if (addr.host != "127.0.0.1")
        id.listen_host = addr.host;
    id.port = addr.port;
    // The other listener is 10 ports below (TLS) or above (plain).
    id.ports = {addr.port, tls ? addr.port - 10 : addr.port + 10};

    const char *env = std::getenv("R5_ALLOWED_ORIGINS");
    // Unusable entries are reported and skipped; the remaining entries are still used.
    origin_list origins = load_origin_list(env, origin_list_file());
    for (const auto &bad : origins.refused)
        std::fprintf(stderr, "R5Plugind32: not an origin, ignored: %s\n", bad.c_str());

    std::string root = document_root();
    static_site files(root, certificate_file());
    if (access_log_enabled()) {
        log_note("document root " +
                 (files.root().empty() ? root + " (missing: no static files)" : files.root()));
        log_note(origins.active
                     ? "origin allow-list of " + std::to_string(origins.origins.size()) + " entries"
                     : std::string("no origin allow-list: every origin is served"));
    }
    return web_site{id, std::move(origins), std::move(files)};
}

class http_listener : public listener_handle {
public:
    http_listener(int tls_flag, std::string port_text, stop_signal &stop)
        : tls_(tls_flag != 0), port_text_(std::move(port_text)), stop_(stop) {}

    // Destruction stops and joins the thread, so the thread never outlives the members it uses.
    ~http_listener() override { stop(); }

    void start() {
        // finished_ is set only after run() returns, whether it served or failed.
        thread_ = std::thread([this] {
            run();
            finished_ = true;
        });
    }

    bool finished() const override { return finished_; }

    void stop() override {
        {
            // Under the lock, server_ cannot be cleared and destroyed between the check and the
            // call, and setting stopping_ also catches a server not yet published. The join
            // happens outside the lock because run() takes the same mutex when it ends.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (server_ != nullptr)
                server_->stop();
        }
        if (thread_.joinable())
            thread_.join();
    }

private:
    void fail(const char *format, const std::string &text) {
        std::fprintf(stderr, format, text.c_str());
        std::fflush(stderr);
        stop_.request(1);
    }

    void run() {
        const std::string text = listener_port_text(port_text_);
        std::fprintf(stderr, "qPlugin path: %s\n", module_directory().c_str());
        std::fflush(stderr);

        listen_address addr;
        if (!parse_listen_address(text, addr)) {
            fail("Error starting qPlugin %s\n", text);
            return;
        }
        // The server is bound before the certificate is loaded, so a bind failure is reported
        // first.
        http_server server(make_site(tls_, addr), tls_);
        std::string error;
        if (!server.bind(addr, error)) {
            log_note("bind " + text + ": " + error);
            fail("Error starting qPlugin %s\n", text);
            return;
        }
        if (tls_) {
            const std::string cert = certificate_file();
            std::fprintf(stderr, "SSL cert: %s\n", cert.c_str());
            std::fflush(stderr);
            std::string cert_error;
            if (!load_certificate(*server.tls_context(), cert, cert_error)) {
                fail("Error loading SSL cert: %s\n", cert_error);
                return;
            }
        }
        std::printf("Starting qPlugin: %s\n", text.c_str());
        std::fflush(stdout);

        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A stop that came during startup lets the unused server be destroyed here.
            if (stopping_)
                return;
            server_ = &server;
        }
        server.run();
        // server_ is cleared under the lock before the server goes out of scope, so stop() never
        // calls a destroyed server.
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = nullptr;
    }

    const bool tls_;
    const std::string port_text_;
    stop_signal &stop_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    bool stopping_ = false;
    http_server *server_ = nullptr;
};

}  // namespace

std::unique_ptr<listener_handle> start_listener(int tls_flag, const std::string &port_text,
                                                stop_signal &stop) {
    auto listener = std::make_unique<http_listener>(tls_flag, port_text, stop);
    // std::thread throws system_error when no thread can be made, and the caller then gets null.
    try {
        listener->start();
    } catch (const std::system_error &) {
        return nullptr;  // no thread: the supervisor tries again
    }
    return listener;
}

}  // namespace r5::plugin
