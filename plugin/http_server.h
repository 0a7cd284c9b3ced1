// One listener's HTTP or HTTPS service on Boost.Beast and Asio: binds a
// listening address, then serves connections on the calling thread until
// stopped. TLS goes through Asio's OpenSSL stream. The connections it
// holds are bounded by the table of connection_table.h; what each one does
// is in http_session.h.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "plugin/listen_address.h"
#include "plugin/web_router.h"

namespace r5::plugin {

// Connections one listener holds at most: half of the descriptors the
// process may open (less a reserve), capped at 8192.
size_t connection_limit();

class http_server {
public:
    http_server(web_site site, bool tls);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // The OpenSSL context to load the certificate into; null when plain.
    SSL_CTX *tls_context();

    // Binds and listens; false with a reason when the address cannot be
    // resolved or bound.
    bool bind(const listen_address &addr, std::string &error);

    // Serves until stop() (accepting only after bind succeeded).
    void run();
    // From any thread, also before run(): run() returns soon after.
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace r5::plugin
