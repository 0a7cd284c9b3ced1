#include "plugin/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "plugin/http_front.h"
#include "plugin/listen_address.h"
#include "plugin/module_path.h"
#include "plugin/port_text.h"
#include "plugin/tls_context.h"

namespace r5::plugin {

namespace {

// A server that can be stopped at any moment, also before it has started
// accepting: closing the listening socket makes the accept loop end at once.
template <class Base>
class stoppable_server : public Base {
public:
    using Base::Base;

    void force_stop()
    {
        auto sock = this->svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }
};

using plain_server = stoppable_server<httplib::Server>;
using tls_server = stoppable_server<httplib::SSLServer>;

class http_listener : public listener_handle {
public:
    http_listener(int tls_flag, std::string port_text, stop_signal &stop)
        : tls_(tls_flag != 0), port_text_(std::move(port_text)), stop_(stop)
    {
    }

    ~http_listener() override { stop(); }

    void start()
    {
        thread_ = std::thread([this] {
            run();
            finished_ = true;
        });
    }

    bool finished() const override { return finished_; }

    void stop() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (force_stop_)
                force_stop_();
        }
        if (thread_.joinable())
            thread_.join();
    }

private:
    void fail(const char *format, const std::string &text)
    {
        std::fprintf(stderr, format, text.c_str());
        std::fflush(stderr);
        stop_.request(1);
    }

    void run()
    {
        const std::string text = listener_port_text(port_text_);
        std::fprintf(stderr, "qPlugin path: %s\n", module_directory().c_str());
        std::fflush(stderr);

        const std::string cert = certificate_path();
        std::string cert_error;
        bool cert_ok = true;
        std::unique_ptr<httplib::Server> server;
        std::function<void()> force;
        if (tls_) {
            // The certificate is loaded with the server but reported after
            // the bind, so that the messages come in their usual order.
            auto s = std::make_unique<tls_server>([&](SSL_CTX &ctx) {
                cert_ok = load_certificate(ctx, cert, cert_error);
                return true;
            });
            force = [p = s.get()] { p->force_stop(); };
            server = std::move(s);
        } else {
            auto s = std::make_unique<plain_server>();
            force = [p = s.get()] { p->force_stop(); };
            server = std::move(s);
        }
        install_routes(*server);

        listen_address addr;
        if (!server->is_valid() || !parse_listen_address(text, addr) || !server->bind_to_port(addr.host, addr.port)) {
            fail("Error starting qPlugin %s\n", text);
            return;
        }
        if (tls_) {
            std::fprintf(stderr, "SSL cert: %s\n", cert.c_str());
            std::fflush(stderr);
            if (!cert_ok) {
                fail("Error loading SSL cert: %s\n", cert_error);
                return;
            }
        }
        std::printf("Starting qPlugin: %s\n", text.c_str());
        std::fflush(stdout);

        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            force_stop_ = force;
        }
        server->listen_after_bind();
        std::lock_guard<std::mutex> lock(mutex_);
        force_stop_ = nullptr;
    }

    const bool tls_;
    const std::string port_text_;
    stop_signal &stop_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    bool stopping_ = false;
    std::function<void()> force_stop_;
};

}  // namespace

std::unique_ptr<listener_handle> start_listener(int tls_flag, const std::string &port_text, stop_signal &stop)
{
    auto listener = std::make_unique<http_listener>(tls_flag, port_text, stop);
    try {
        listener->start();
    } catch (const std::system_error &) {
        return nullptr;  // no thread: the supervisor tries again
    }
    return listener;
}

}  // namespace r5::plugin
