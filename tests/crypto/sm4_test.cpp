// SM4 block, ECB, padding and MAC.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "crypto/sm4.h"

namespace {

using r5::crypto::sm4_context;
using bytes = std::vector<uint8_t>;

// Tests r5::crypto SM4: single blocks against a fixed example and its millionfold iteration, ECB
// against OpenSSL's SM4-ECB for random keys and for in-place or partial input, ISO 9797 method 2
// padding lengths, and a 4-byte CBC-MAC. The same 16 bytes in example serve as both key and
// plaintext. openssl_sm4_ecb is the reference used throughout, and reference_mac chains it by hand
// so that sm4_mac can be checked for any length.
const uint8_t example[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

bytes openssl_sm4_ecb(const uint8_t key[16], const bytes &in) {
    // Padding is turned off, so input must be a whole number of 16-byte blocks and the output has
    // the same length.
    bytes out(in.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

TEST(Sm4, PublishedExample) {
    sm4_context ctx;
    r5::crypto::sm4_setkey_enc(&ctx, example);
    // The test expects setting an encryption key to leave mode at 1.
    EXPECT_EQ(1, ctx.mode);
    uint8_t out[16];
    r5::crypto::sm4_encrypt_block(&ctx, example, out);
    const uint8_t expected[16] = {0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E,
                                  0x86, 0xB3, 0xE9, 0x4F, 0x53, 0x6E, 0x42, 0x46};
    EXPECT_EQ(0, std::memcmp(out, expected, 16));
}

TEST(Sm4, PublishedExampleOneMillionTimes) {
    sm4_context ctx;
    r5::crypto::sm4_setkey_enc(&ctx, example);
    uint8_t block[16];
    std::memcpy(block, example, 16);
    // Each block is encrypted in place and fed back, a million times over.
    for (int i = 0; i < 1000000; ++i)
        r5::crypto::sm4_encrypt_block(&ctx, block, block);
    const uint8_t expected[16] = {0x59, 0x52, 0x98, 0xC7, 0xC6, 0xFD, 0x27, 0x1F,
                                  0x04, 0x02, 0xF8, 0x04, 0xC3, 0x3D, 0x3F, 0x66};
    EXPECT_EQ(0, std::memcmp(block, expected, 16));
}

TEST(Sm4, EcbMatchesOpenSslForRandomKeys) {
    for (size_t round = 0; round < 64; ++round) {
        uint8_t key[16];
        ASSERT_EQ(1, RAND_bytes(key, sizeof(key)));
        // Plaintext sizes cycle through 16, 32, 48, 64 and 80 bytes.
        bytes plain(16 * (1 + round % 5));
        ASSERT_EQ(1, RAND_bytes(plain.data(), static_cast<int>(plain.size())));
        sm4_context ctx;
        r5::crypto::sm4_setkey_enc(&ctx, key);
        bytes mine(plain.size());
        r5::crypto::sm4_ecb_encrypt(&ctx, plain.size(), plain.data(), mine.data());
        EXPECT_EQ(openssl_sm4_ecb(key, plain), mine) << "round " << round;
    }
}

TEST(Sm4, EcbInPlaceAndPartialBlock) {
    sm4_context ctx;
    r5::crypto::sm4_setkey_enc(&ctx, example);
    // 20 bytes take two blocks; the tail is completed with zeros.
    bytes buf(32, 0);
    for (size_t i = 0; i < 20; ++i)
        buf[i] = static_cast<uint8_t>(i + 1);
    bytes padded = buf;  // bytes 20..31 already zero
    // Encrypts in place over the full 32-byte buffer even though only 20 bytes are given.
    r5::crypto::sm4_ecb_encrypt(&ctx, 20, buf.data(), buf.data());
    EXPECT_EQ(openssl_sm4_ecb(example, padded), buf);
}

TEST(Iso9797Padding, LengthsAndMarker) {
    struct row {
        size_t in;
        size_t out;
    };
    // Padding always adds at least the 0x80 marker, so a whole block such as 16 grows to 32, and 0
    // grows to one block of 16.
    const row rows[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
    for (const row &r : rows) {
        bytes msg(r.in, 0x5A);
        const bytes p = r5::crypto::iso9797_m2_pad(msg.data(), msg.size());
        ASSERT_EQ(r.out, p.size()) << r.in;
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), p.begin())) << r.in;
        // The marker sits right after the message, at index r.in, and only zeros follow it.
        EXPECT_EQ(0x80, p[r.in]) << r.in;
        for (size_t i = r.in + 1; i < p.size(); ++i)
            EXPECT_EQ(0, p[i]) << r.in << " at " << i;
    }
}

// Reference CBC-MAC built from OpenSSL's SM4-ECB.
bytes reference_mac(const uint8_t key[16], const uint8_t iv[16], const bytes &msg) {
    // Pads with 0x80 and zeros to a block boundary, then CBC-chains from the IV, keeping the first
    // 4 bytes of the last block as the MAC.
    bytes padded = msg;
    padded.push_back(0x80);
    while (padded.size() % 16 != 0)
        padded.push_back(0);
    bytes chain(iv, iv + 16);
    for (size_t pos = 0; pos < padded.size(); pos += 16) {
        for (size_t i = 0; i < 16; ++i)
            chain[i] ^= padded[pos + i];
        chain = openssl_sm4_ecb(key, chain);
    }
    chain.resize(4);
    return chain;
}

TEST(Sm4Mac, EmptyMessageIsOnePaddingBlock) {
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<uint8_t>(0x10 * i + 3);
    uint8_t mac[4] = {};
    // A zero length with a null message must still MAC one block, the IV XORed with 80 00..00.
    r5::crypto::sm4_mac(0, iv, example, nullptr, mac);
    bytes block(iv, iv + 16);
    block[0] ^= 0x80;
    const bytes enc = openssl_sm4_ecb(example, block);
    EXPECT_EQ(0, std::memcmp(mac, enc.data(), 4));
}

TEST(Sm4Mac, MatchesReferenceForManyLengths) {
    // The lengths include empty-tail and one-byte-tail cases on both sides of the 16 and 32 block
    // boundaries.
    for (size_t len : {1u, 8u, 15u, 16u, 17u, 32u, 100u, 109u}) {
        uint8_t key[16], iv[16];
        ASSERT_EQ(1, RAND_bytes(key, 16));
        ASSERT_EQ(1, RAND_bytes(iv, 16));
        bytes msg(len);
        ASSERT_EQ(1, RAND_bytes(msg.data(), static_cast<int>(len)));
        uint8_t mac[4];
        r5::crypto::sm4_mac(len, iv, key, msg.data(), mac);
        EXPECT_EQ(reference_mac(key, iv, msg), bytes(mac, mac + 4)) << len;
    }
}

// A message that fills a block exactly still gets a whole padding block, so two encryptions are
// chained.
TEST(Sm4Mac, SixteenByteMessageRunsTwoBlocks) {
    uint8_t iv[16] = {};
    bytes msg(16, 0x31);
    uint8_t mac[4];
    r5::crypto::sm4_mac(16, iv, example, msg.data(), mac);
    // Two blocks: E(E(msg) ^ 80 00..00).
    bytes chain = openssl_sm4_ecb(example, msg);
    chain[0] ^= 0x80;
    chain = openssl_sm4_ecb(example, chain);
    EXPECT_EQ(0, std::memcmp(mac, chain.data(), 4));
}

}  // namespace
