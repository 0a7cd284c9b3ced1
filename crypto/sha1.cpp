// One-shot SHA-1 over mbed TLS.
#include "crypto/sha1.h"

#include <mbedtls/sha1.h>

namespace r5::crypto {

void sha1(const uint8_t *data, size_t len, uint8_t out[20]) {
    static const uint8_t empty = 0;
    // mbed TLS accepts a null pointer only together with length 0 in some
    // builds; hand it a valid address for the empty message.
    (void)mbedtls_sha1_ret(data != nullptr ? data : &empty, data != nullptr ? len : 0, out);
}

}  // namespace r5::crypto
