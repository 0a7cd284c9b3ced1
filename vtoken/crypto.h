// The virtual token's cryptography, all of it from OpenSSL (EVP): block
// ciphers for the session-key algorithms, SM4 for the PIN protection,
// digests (SM3, SHA-1, SHA-256) and random bytes.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <memory>

namespace r5::vtoken {

// Token algorithm identifiers the token runs.
struct cipher_info {
    uint32_t alg = 0;
    size_t key_len = 0;
    size_t block_len = 0;
    bool cbc = false;
};

// Looks an algorithm identifier up; false for identifiers the token does
// not run (SM1, SSF33, feedback and MAC modes, unknown values).
bool find_cipher(uint32_t alg, cipher_info &out);

// A block-cipher stream without padding: input is consumed in whole blocks;
// a partial block stays buffered until more input comes.
class block_cipher {
public:
    block_cipher();
    ~block_cipher();
    block_cipher(const block_cipher &) = delete;
    block_cipher &operator=(const block_cipher &) = delete;

    // mode_cbc chooses CBC (iv of block_len bytes) or ECB (iv ignored).
    bool init(const cipher_info &info, bool mode_cbc, const bytes &key, const uint8_t *iv, bool encrypt);
    bool update(const uint8_t *in, size_t len, bytes &out);
    // Bytes held back because they do not make a whole block.
    size_t pending() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// One-shot ECB over whole blocks with the cipher of info; false when the
// length is not whole blocks or the cipher fails.
bool ecb_crypt(const cipher_info &info, const bytes &key, const uint8_t *in, size_t len, bool encrypt,
               bytes &out);

// SM4 one-shot helpers for the PIN protection (16-byte key).
bool sm4_ecb(const uint8_t key[16], const uint8_t *in, size_t len, bool encrypt, bytes &out);
// Last block of SM4-CBC over whole blocks with the given IV.
bool sm4_cbc_last_block(const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, size_t len,
                        uint8_t out[16]);

void sha1(const uint8_t *in, size_t len, uint8_t out[20]);

// A digest in progress: 1 SM3, 2 SHA-1, 4 SHA-256.
class digest {
public:
    digest();
    ~digest();
    digest(const digest &) = delete;
    digest &operator=(const digest &) = delete;

    static bool supported(uint8_t alg);
    bool init(uint8_t alg);
    bool update(const uint8_t *in, size_t len);
    bool final(bytes &out);
    bool active() const;
    void reset();

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

bool random_bytes(uint8_t *out, size_t len);

}  // namespace r5::vtoken
