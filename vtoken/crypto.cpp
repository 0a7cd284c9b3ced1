// OpenSSL EVP behind the token's ciphers, digests and random bytes.
//
// Single DES is computed as three-key Triple DES with K|K|K, which gives the
// same result and needs no legacy provider.
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

namespace r5::vtoken {

namespace {

// Each entry gives the key length and block length of one algorithm id.
struct cipher_entry {
    uint32_t alg;
    size_t key_len;
    size_t block_len;
};

// Each algorithm appears twice, differing only in the low nibble, which find_cipher reads as the
// mode: 2 is CBC, anything else ECB.
constexpr cipher_entry cipher_table[] = {
    {0x00000401, 16, 16}, {0x00000402, 16, 16},  // SM4
    {0x80000211, 8, 8},   {0x80000212, 8, 8},    // DES
    {0x80000221, 16, 8},  {0x80000222, 16, 8},   // two-key Triple DES
    {0x80000241, 24, 8},  {0x80000242, 24, 8},   // three-key Triple DES
    {0x80000111, 16, 16}, {0x80000112, 16, 16},  // AES-128
    {0x80000121, 24, 16}, {0x80000122, 24, 16},  // AES-192
    {0x80000141, 32, 16}, {0x80000142, 32, 16},  // AES-256
};

// Masking off the low nibble lets both modes of a family share one case. Single DES maps to
// three-key EDE because evp_key triples its key.
const EVP_CIPHER *evp_for(const cipher_info &info, bool cbc) {
    switch (info.alg & ~0xFu) {
    case 0x00000400: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    case 0x80000210:  // DES as K|K|K
    case 0x80000240: return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case 0x80000220: return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    case 0x80000110: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 0x80000120: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 0x80000140: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
    }
}

// The key OpenSSL gets: single DES keys are tripled.
bytes evp_key(const cipher_info &info, const bytes &key) {
    // For example, an 8-byte key K becomes the 24 bytes K|K|K.
    if ((info.alg & ~0xFu) == 0x80000210) {
        bytes k;
        for (int i = 0; i < 3; ++i)
            k.insert(k.end(), key.begin(), key.begin() + 8);
        return k;
    }
    // Bytes beyond key_len are dropped. init has already checked that key holds at least key_len
    // bytes.
    return bytes(key.begin(), key.begin() + static_cast<long>(info.key_len));
}

}  // namespace

bool find_cipher(uint32_t alg, cipher_info &out) {
    for (const auto &e : cipher_table) {
        if (e.alg == alg) {
            out.alg = e.alg;
            out.key_len = e.key_len;
            out.block_len = e.block_len;
            // A low nibble of 2 means CBC.
            out.cbc = (alg & 0xF) == 2;
            return true;
        }
    }
    return false;
}

// ---- block_cipher --------------------------------------------------------

struct block_cipher::impl {
    EVP_CIPHER_CTX *ctx = nullptr;
    size_t block_len = 0;
    // Counts the input bytes, modulo block_len, that have not yet made a whole block.
    size_t pending = 0;
};

block_cipher::block_cipher() : p_(new impl) {}

block_cipher::~block_cipher() {
    if (p_->ctx != nullptr)
        EVP_CIPHER_CTX_free(p_->ctx);
}

bool block_cipher::init(const cipher_info &info, bool mode_cbc, const bytes &key, const uint8_t *iv,
                        bool encrypt) {
    // Freeing any earlier context lets one object be initialised again.
    if (p_->ctx != nullptr)
        EVP_CIPHER_CTX_free(p_->ctx);
    p_->ctx = EVP_CIPHER_CTX_new();
    p_->pending = 0;
    p_->block_len = info.block_len;
    const EVP_CIPHER *c = evp_for(info, mode_cbc);
    if (p_->ctx == nullptr || c == nullptr || key.size() < info.key_len)
        return false;
    bytes k = evp_key(info, key);
    // CBC with a null iv uses a zero IV, and ECB gets no IV at all.
    uint8_t zero_iv[16] = {};
    if (EVP_CipherInit_ex(p_->ctx, c, nullptr, k.data(), mode_cbc ? (iv ? iv : zero_iv) : nullptr,
                          encrypt ? 1 : 0) != 1)
        return false;
    // With padding off, output is produced only in whole blocks and no final step is needed.
    EVP_CIPHER_CTX_set_padding(p_->ctx, 0);
    return true;
}

bool block_cipher::update(const uint8_t *in, size_t len, bytes &out) {
    out.clear();
    if (p_->ctx == nullptr || len > INT_MAX - 64)
        return false;
    // EVP may emit up to len + block_len bytes, so the buffer is sized for that and then trimmed
    // to n.
    out.resize(len + p_->block_len);
    int n = 0;
    if (len > 0 && EVP_CipherUpdate(p_->ctx, out.data(), &n, in, static_cast<int>(len)) != 1)
        return false;
    out.resize(static_cast<size_t>(n));
    // For example, with a 16-byte block, feeding 20 bytes leaves 4 pending, and 12 more bring it
    // back to 0.
    p_->pending = (p_->pending + len) % p_->block_len;
    return true;
}

size_t block_cipher::pending() const { return p_->pending; }

bool ecb_crypt(const cipher_info &info, const bytes &key, const uint8_t *in, size_t len, bool encrypt,
               bytes &out) {
    // The block_len test avoids a modulo by zero.
    if (info.block_len == 0 || len % info.block_len != 0)
        return false;
    block_cipher c;
    // out.size() == len confirms that no bytes were held back.
    return c.init(info, false, key, nullptr, encrypt) && c.update(in, len, out) && out.size() == len;
}

bool sm4_ecb(const uint8_t key[16], const uint8_t *in, size_t len, bool encrypt, bytes &out) {
    cipher_info info;
    // The result of find_cipher is not checked because 0x401 is a table entry.
    find_cipher(0x401, info);
    return ecb_crypt(info, bytes(key, key + 16), in, len, encrypt, out);
}

bool sm4_cbc_last_block(const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, size_t len,
                        uint8_t out[16]) {
    if (len == 0 || len % 16 != 0)
        return false;
    cipher_info info;
    find_cipher(0x402, info);
    block_cipher c;
    bytes enc;
    if (!c.init(info, true, bytes(key, key + 16), iv, true) || !c.update(in, len, enc) || enc.size() != len)
        return false;
    // The output is the last ciphertext block, which depends on every input block.
    std::memcpy(out, enc.data() + len - 16, 16);
    return true;
}

void sha1(const uint8_t *in, size_t len, uint8_t out[20]) { SHA1(in, len, out); }

// ---- digest --------------------------------------------------------------

struct digest::impl {
    EVP_MD_CTX *ctx = nullptr;
};

digest::digest() : p_(new impl) {}

digest::~digest() { reset(); }

// Accepts the same ids that init maps to SM3, SHA-1 and SHA-256.
bool digest::supported(uint8_t alg) { return alg == 1 || alg == 2 || alg == 4; }

// Clears the pointer, so repeated calls and the destructor call after final do nothing more.
void digest::reset() {
    if (p_->ctx != nullptr) {
        EVP_MD_CTX_free(p_->ctx);
        p_->ctx = nullptr;
    }
}

bool digest::init(uint8_t alg) {
    reset();
    const EVP_MD *md = alg == 1 ? EVP_sm3() : alg == 2 ? EVP_sha1() : alg == 4 ? EVP_sha256() : nullptr;
    if (md == nullptr)
        return false;
    p_->ctx = EVP_MD_CTX_new();
    if (p_->ctx == nullptr || EVP_DigestInit_ex(p_->ctx, md, nullptr) != 1) {
        reset();
        return false;
    }
    return true;
}

bool digest::update(const uint8_t *in, size_t len) {
    // A zero length succeeds without calling OpenSSL, so in may then be null.
    return p_->ctx != nullptr && (len == 0 || EVP_DigestUpdate(p_->ctx, in, len) == 1);
}

bool digest::final(bytes &out) {
    if (p_->ctx == nullptr)
        return false;
    // The buffer is sized to the largest digest and trimmed to the real size, for example 32 bytes
    // for SHA-256.
    out.resize(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    bool ok = EVP_DigestFinal_ex(p_->ctx, out.data(), &n) == 1;
    out.resize(ok ? n : 0);
    // final ends the digest. active() is false afterwards, and init must be called again before
    // more updates.
    reset();
    return ok;
}

bool digest::active() const { return p_->ctx != nullptr; }

bool random_bytes(uint8_t *out, size_t len) {
    // A zero length succeeds without a call. Lengths over INT_MAX fail because RAND_bytes takes an
    // int.
    return len == 0 || (len <= INT_MAX && RAND_bytes(out, static_cast<int>(len)) == 1);
}

}  // namespace r5::vtoken
