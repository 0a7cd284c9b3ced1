// Three-key Triple DES in ECB mode over buffers of any length: whole 8-byte
// blocks are processed, a trailing partial block is completed with zero bytes
// and processed too. Nothing else is added or removed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r5::crypto {

constexpr size_t tdes_rounded(size_t len) { return (len + 7) / 8 * 8; }

// out must hold tdes_rounded(len) bytes; *out_len receives that count.
void tdes_ecb_encrypt(const uint8_t key[24], const uint8_t *in, size_t len, uint8_t *out, size_t *out_len);
void tdes_ecb_decrypt(const uint8_t key[24], const uint8_t *in, size_t len, uint8_t *out, size_t *out_len);

}  // namespace r5::crypto
