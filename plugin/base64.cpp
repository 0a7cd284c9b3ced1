#include "plugin/base64.h"

#include <mbedtls/base64.h>

namespace r5::plugin {

std::string base64_encode(const uint8_t *data, size_t len) {
    if (len == 0)
        return std::string();
    size_t needed = 0;
    mbedtls_base64_encode(nullptr, 0, &needed, data, len);
    std::string out(needed, '\0');
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &written, data, len) !=
        0)
        return std::string();
    out.resize(written);  // the count excludes the terminating zero
    return out;
}

bool base64_decode(const std::string &text, std::vector<uint8_t> &out) {
    std::string compact;
    compact.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n')
            continue;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        // mbed TLS tolerates spaces before a line end; the alphabet does not.
        if (c == ' ')
            return false;
        compact.push_back(c);
    }
    // Every group is complete: the last one is filled up with "=".
    if (compact.size() % 4 != 0)
        return false;
    const auto *src = reinterpret_cast<const unsigned char *>(compact.data());
    size_t needed = 0;
    int rc = mbedtls_base64_decode(nullptr, 0, &needed, src, compact.size());
    if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER)
        return false;
    std::vector<uint8_t> buf(needed);
    size_t written = 0;
    if (mbedtls_base64_decode(buf.data(), buf.size(), &written, src, compact.size()) != 0)
        return false;
    buf.resize(written);
    out.swap(buf);
    return true;
}

}  // namespace r5::plugin
