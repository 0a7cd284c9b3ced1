// SM4 (GB/T 32907-2016): key schedule, block, ECB, and the 4-byte CBC-MAC
// that protects PINs on their way to the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace r5::crypto {

struct sm4_context {
    uint32_t rk[32];
    int mode;  // 1 = encrypt
};

void sm4_setkey_enc(sm4_context *ctx, const uint8_t key[16]);
void sm4_encrypt_block(const sm4_context *ctx, const uint8_t in[16], uint8_t out[16]);
// Encrypts ceil(len / 16) blocks; out must hold that many. in may equal out.
void sm4_ecb_encrypt(const sm4_context *ctx, size_t len, const uint8_t *in, uint8_t *out);

// ISO/IEC 9797-1 padding method 2 to 16-byte blocks.
std::vector<uint8_t> iso9797_m2_pad(const uint8_t *msg, size_t len);

// First 4 bytes of the SM4-CBC of the padded message from iv under key.
void sm4_mac(size_t len, const uint8_t iv[16], const uint8_t key[16], const uint8_t *msg, uint8_t mac[4]);

}  // namespace r5::crypto
