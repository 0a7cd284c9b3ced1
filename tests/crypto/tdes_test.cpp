// The zero-completing Triple DES ECB buffer routines against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "crypto/tdes.h"

namespace {

using bytes = std::vector<uint8_t>;

// Tests the r5::crypto Triple DES ECB buffer routines, which zero-fill input up to a multiple of 8
// before encrypting. tdes_rounded gives that length. Encryption is checked against OpenSSL's
// unpadded DES-EDE3-ECB of the zero-completed input, and decryption must give the completed bytes
// back. A final case uses three equal key parts to check the routine against a single-DES example.
bytes openssl_des3(bool encrypt, const uint8_t key[24], const bytes &in) {
    // Padding is off in OpenSSL, so callers pass whole 8-byte blocks and get the same length back.
    bytes out(in.size() + 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

TEST(TdesEcb, RoundedLength) {
    // Rounds up to a multiple of 8, and 0 stays 0, so an empty input produces no output.
    EXPECT_EQ(0u, r5::crypto::tdes_rounded(0));
    EXPECT_EQ(8u, r5::crypto::tdes_rounded(1));
    EXPECT_EQ(8u, r5::crypto::tdes_rounded(8));
    EXPECT_EQ(16u, r5::crypto::tdes_rounded(9));
}

TEST(TdesEcb, MatchesOpenSslWithZeroCompletion) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 64u, 100u}) {
        uint8_t key[24];
        ASSERT_EQ(1, RAND_bytes(key, 24));
        bytes in(len);
        if (len > 0) {
            ASSERT_EQ(1, RAND_bytes(in.data(), static_cast<int>(len)));
        }
        bytes completed = in;
        completed.resize(r5::crypto::tdes_rounded(len), 0);

        // One extra byte set to 0xEE catches a write past the rounded length, and enc_len starts
        // at 12345 so an unwritten length is caught.
        bytes enc(r5::crypto::tdes_rounded(len) + 1, 0xEE);
        size_t enc_len = 12345;
        r5::crypto::tdes_ecb_encrypt(key, in.data(), len, enc.data(), &enc_len);
        ASSERT_EQ(completed.size(), enc_len) << len;
        EXPECT_EQ(0xEE, enc.back()) << "wrote past the rounded length for " << len;
        enc.resize(enc_len);
        EXPECT_EQ(openssl_des3(true, key, completed), enc) << len;

        bytes dec(enc_len);
        size_t dec_len = 0;
        r5::crypto::tdes_ecb_decrypt(key, enc.data(), enc_len, dec.data(), &dec_len);
        EXPECT_EQ(enc_len, dec_len);
        // Decryption returns the zero-completed input, not the original length: 9 bytes come back
        // as 16.
        EXPECT_EQ(completed, dec) << len;
    }
}

TEST(TdesEcb, InPlace) {
    uint8_t key[24];
    for (int i = 0; i < 24; ++i)
        key[i] = static_cast<uint8_t>(i * 11);
    bytes buf(24);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<uint8_t>(i);
    const bytes expected = openssl_des3(true, key, buf);
    size_t n = 0;
    // The same buffer serves as input and output, for 24 bytes, which are whole blocks.
    r5::crypto::tdes_ecb_encrypt(key, buf.data(), buf.size(), buf.data(), &n);
    EXPECT_EQ(expected, buf);
}

TEST(TdesEcb, EqualKeyPartsGiveSingleDes) {
    uint8_t key[24];
    const uint8_t part[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    // With K1 = K2 = K3, the middle decryption undoes the first encryption, so EDE reduces to one
    // DES encryption under that key.
    for (int i = 0; i < 3; ++i)
        std::copy(part, part + 8, key + 8 * i);
    // The classic single-DES example: 0123456789ABCDEF -> 85E813540F0AB405.
    const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const uint8_t expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    uint8_t out[8];
    size_t n = 0;
    r5::crypto::tdes_ecb_encrypt(key, plain, 8, out, &n);
    EXPECT_EQ(bytes(expected, expected + 8), bytes(out, out + 8));
}

}  // namespace
