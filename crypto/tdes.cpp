// Three-key Triple DES ECB over buffers, with zero completion of the last
// partial block. The block cipher is mbed TLS's.
#include "crypto/tdes.h"

#include <cstring>

#include <mbedtls/des.h>

namespace r5::crypto {
namespace {

enum class direction { encrypt, decrypt };

void tdes_ecb(direction dir, const uint8_t key[24], const uint8_t *in, size_t len, uint8_t *out,
              size_t *out_len) {
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    if (dir == direction::encrypt)
        mbedtls_des3_set3key_enc(&ctx, key);
    else
        mbedtls_des3_set3key_dec(&ctx, key);

    const size_t whole = len / 8 * 8;
    for (size_t pos = 0; pos < whole; pos += 8) {
        uint8_t block[8];
        std::memcpy(block, in + pos, 8);  // in and out may overlap
        mbedtls_des3_crypt_ecb(&ctx, block, out + pos);
    }
    if (whole < len) {
        uint8_t block[8] = {};
        std::memcpy(block, in + whole, len - whole);
        mbedtls_des3_crypt_ecb(&ctx, block, out + whole);
    }
    mbedtls_des3_free(&ctx);
    if (out_len != nullptr)
        *out_len = tdes_rounded(len);
}

}  // namespace

void tdes_ecb_encrypt(const uint8_t key[24], const uint8_t *in, size_t len, uint8_t *out, size_t *out_len) {
    tdes_ecb(direction::encrypt, key, in, len, out, out_len);
}

void tdes_ecb_decrypt(const uint8_t key[24], const uint8_t *in, size_t len, uint8_t *out, size_t *out_len) {
    tdes_ecb(direction::decrypt, key, in, len, out, out_len);
}

}  // namespace r5::crypto
