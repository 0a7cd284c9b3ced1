// Host Triple DES with PKCS#5 padding, checked against OpenSSL.
#include <gtest/gtest.h>

#include "api_support.h"
#include "quibex_api.h"

using namespace r5::apitest;

namespace {

const bytes key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");

// Runs the library's encryption into capacity + 8 bytes of 0xEE while announcing only capacity,
// then trims the result to the length written back. On failure it returns an empty vector and
// stores the status in *status when one is given. A success is never empty, since PKCS#5 adds at
// least one byte, so an empty result marks failure for callers that pass no status.
bytes encrypt(const bytes &in, uint32_t capacity, uint32_t *status = nullptr) {
    bytes out(capacity + 8, 0xEE);
    uint32_t len = capacity;
    uint32_t st =
        Quibex3DesECBPkcs5Encrypt(key.data(), in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    if (status != nullptr)
        *status = st;
    if (st != st_ok)
        return {};
    out.resize(len);
    return out;
}

}  // namespace

// Lengths 0 to 33 put every tail length 0..7 against several block counts. The output is rounded
// up past the data to whole 8-byte blocks: 7 bytes give 8, 8 give 16, 33 give 40, all within the
// capacity of 64.
TEST(ApiTdesPkcs5, EncryptMatchesOpenSslForEveryTailLength) {
    for (size_t n = 0; n <= 33; ++n) {
        SCOPED_TRACE(n);
        bytes in = make_bytes(n, 0x30, 7);
        uint32_t st = 1;
        bytes got = encrypt(in, 64, &st);
        ASSERT_EQ(st, st_ok);
        EXPECT_EQ(got, evp_crypt(EVP_des_ede3_ecb(), key, in, true, true));
        EXPECT_EQ(got.size(), (n / 8 + 1) * 8);
    }
}

// Input that is already a multiple of 8 gains a whole block of eight 0x08 bytes, shown by
// decrypting just that block with raw ECB. The empty input yields that block alone. The capacities
// 16 and 8 are exactly the sizes needed.
TEST(ApiTdesPkcs5, EightBytesGainAWholePaddingBlock) {
    bytes got = encrypt(make_bytes(8, 1), 16);
    ASSERT_EQ(got.size(), 16u);
    bytes second(got.begin() + 8, got.end());
    EXPECT_EQ(tdes_ecb(key, second, false), bytes(8, 0x08));

    bytes empty = encrypt({}, 8);
    ASSERT_EQ(empty.size(), 8u);
    EXPECT_EQ(tdes_ecb(key, empty, false), bytes(8, 0x08));
}

TEST(ApiTdesPkcs5, RoundTripRestoresInputAndLength) {
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 100u}) {
        SCOPED_TRACE(n);
        bytes in = make_bytes(n, 0xA0, 3);
        bytes cipher = encrypt(in, 128);
        bytes out(128, 0);
        uint32_t len = 128;
        ASSERT_EQ(Quibex3DesECBPkcs5Decrypt(key.data(), cipher.data(), static_cast<uint32_t>(cipher.size()),
                                            out.data(), &len),
                  st_ok);
        // Decryption stores the unpadded length in len, so this gives back exactly n bytes, for
        // example 7 for a 7-byte input whose cipher text is 8.
        out.resize(len);
        EXPECT_EQ(out, in);
    }
}

// With the three key parts equal, encrypt-decrypt-encrypt collapses to one DES encryption, so the
// output must match OpenSSL's two-key EDE with equal halves. The 13 bytes come out as 16.
TEST(ApiTdesPkcs5, EqualKeyPartsGiveSingleDes) {
    bytes k8 = from_hex("133457799bbcdff1");
    bytes k24;
    for (int i = 0; i < 3; ++i)
        k24.insert(k24.end(), k8.begin(), k8.end());
    bytes in = make_bytes(13, 0x41);
    bytes out(32);
    uint32_t len = 32;
    ASSERT_EQ(Quibex3DesECBPkcs5Encrypt(k24.data(), in.data(), 13, out.data(), &len), st_ok);
    out.resize(len);
    // Single DES through two-key EDE with equal halves (same as DES).
    bytes k16 = k8;
    k16.insert(k16.end(), k8.begin(), k8.end());
    EXPECT_EQ(out, evp_crypt(EVP_des_ede_ecb(), k16, in, true, true));
}

TEST(ApiTdesPkcs5, DecryptRejectsBadLengthsAndPadding) {
    struct row {
        const char *name;
        bytes plain_block;  // decrypted content of the last block
        size_t length;
        uint32_t want;
    };
    // Each block is encrypted with raw ECB, so the library decrypts exactly plain_block and judges
    // its padding. {...,6,2,3} claims three pad bytes of 3 but has 6 and 2 before the last byte.
    // Eight 0x08 bytes are valid padding that leaves empty plain text.
    const row rows[] = {
        {"last byte 9", bytes{1, 2, 3, 4, 5, 6, 7, 9}, 8, 2},
        {"last byte 0", bytes{1, 2, 3, 4, 5, 6, 7, 0}, 8, 2},
        {"pad bytes differ", bytes{1, 2, 3, 4, 5, 6, 2, 3}, 8, 2},
        {"whole block of 8 is fine", bytes(8, 8), 8, st_ok},
        {"12 bytes", bytes(8, 1), 12, 1},
        {"empty input", bytes(8, 1), 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes cipher = tdes_ecb(key, r.plain_block, true);
        // Truncates the cipher text to 0 bytes, or extends it with 0x55 to 12 bytes, which is not
        // a multiple of 8.
        cipher.resize(r.length, 0x55);
        bytes out(16, 0xEE);
        uint32_t len = 16;
        EXPECT_EQ(Quibex3DesECBPkcs5Decrypt(key.data(), cipher.data(), static_cast<uint32_t>(r.length),
                                            out.data(), &len),
                  r.want);
        // A refused decryption leaves both len and the output as they were.
        if (r.want != st_ok) {
            EXPECT_EQ(len, 16u);
            EXPECT_EQ(out, bytes(16, 0xEE));
        }
    }
}

TEST(ApiTdesPkcs5, CapacityIsHonoured) {
    bytes in = make_bytes(16, 0);
    bytes out(64, 0xEE);
    uint32_t len = 23;
    // Sixteen bytes need 24 bytes with the extra padding block, so a capacity of 23 is refused, 24
    // is written back and nothing is output.
    EXPECT_EQ(Quibex3DesECBPkcs5Encrypt(key.data(), in.data(), 16, out.data(), &len), st_buffer_too_small);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(out, bytes(64, 0xEE));

    bytes cipher = encrypt(in, 24);
    len = 15;
    EXPECT_EQ(Quibex3DesECBPkcs5Decrypt(key.data(), cipher.data(), 24, out.data(), &len),
              st_buffer_too_small);
    // The size asked for is the plain length 16, not the 24 cipher bytes.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out, bytes(64, 0xEE));
}

TEST(ApiTdesPkcs5, NullArgumentsAreRefused) {
    bytes in(8, 1), out(16);
    uint32_t len = 16;
    EXPECT_EQ(Quibex3DesECBPkcs5Encrypt(nullptr, in.data(), 8, out.data(), &len), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Encrypt(key.data(), nullptr, 8, out.data(), &len), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Encrypt(key.data(), in.data(), 8, nullptr, &len), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Encrypt(key.data(), in.data(), 8, out.data(), nullptr), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Decrypt(nullptr, in.data(), 8, out.data(), &len), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Decrypt(key.data(), nullptr, 8, out.data(), &len), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Decrypt(key.data(), in.data(), 8, nullptr, &len), st_invalid_param);
    EXPECT_EQ(Quibex3DesECBPkcs5Decrypt(key.data(), in.data(), 8, out.data(), nullptr), st_invalid_param);
}
