// Sets up the TLS listener's OpenSSL context from one PEM file holding the
// server certificate (with any chain certificates) and its private key.
// No client certificate is asked for.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace r5::plugin {

// True when the certificate and a matching key were loaded; otherwise false
// and a one-line reason in error.
bool load_certificate(SSL_CTX &ctx, const std::string &pem_path, std::string &error);

}  // namespace r5::plugin
