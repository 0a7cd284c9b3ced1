/*
 * Configures a server SSL_CTX from one PEM file. load_certificate first checks that the file can
 * be opened, then sets the protocol options, loads the chain and the key, and checks that they
 * match. It stops at the first failure, with a one-line reason that openssl_reason builds from
 * OpenSSL's error queue.
 */
#include "plugin/tls_context.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace r5::plugin {

namespace {

// Takes the most recent queued OpenSSL error and then empties the queue, so a later failure cannot
// report a stale reason. With no queued error the result is just what.
std::string openssl_reason(const char *what) {
    unsigned long code = ERR_peek_last_error();
    char text[256] = {0};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    std::string out = what;
    if (text[0] != '\0')
        out += std::string(": ") + text;
    return out;
}

// Returning 0 tells OpenSSL that the password is empty.
int no_password(char *, int, int, void *) { return 0; }

}  // namespace

bool load_certificate(SSL_CTX &ctx, const std::string &pem_path, std::string &error) {
    // The queue is cleared first so that openssl_reason reports only errors raised by this call.
    ERR_clear_error();
    // Opening the file here gives a system reason, from errno, for a file that cannot be opened,
    // before any OpenSSL loader runs.
    FILE *probe = std::fopen(pem_path.c_str(), "rb");
    if (probe == nullptr) {
        error = pem_path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(probe);

    // An encrypted key is refused rather than asked for on a terminal.
    SSL_CTX_set_default_passwd_cb(&ctx, no_password);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION);
    // Connections below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(&ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(&ctx, pem_path.c_str()) != 1) {
        error = openssl_reason("Invalid SSL cert");
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, pem_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = openssl_reason("Invalid SSL key");
        return false;
    }
    // Catches a PEM file whose key belongs to a different certificate.
    if (SSL_CTX_check_private_key(&ctx) != 1) {
        error = openssl_reason("SSL key does not match the certificate");
        return false;
    }
    // Diffie-Hellman groups are chosen by OpenSSL.
    SSL_CTX_set_dh_auto(&ctx, 1);
    return true;
}

}  // namespace r5::plugin
