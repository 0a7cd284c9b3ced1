// The token's ciphers, seeded digest and random numbers, checked against
// OpenSSL with the token's default keys.
#include <cstring>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

struct method_row {
    const char *name;
    uint32_t method;
    size_t key_len;
    size_t block;
    const EVP_CIPHER *(*cipher)();
    bool single_des;  // DES computed as EDE3 with K|K|K
};

const EVP_CIPHER *des_as_ede3_ecb() { return EVP_des_ede3_ecb(); }
const EVP_CIPHER *des_as_ede3_cbc() { return EVP_des_ede3_cbc(); }

const method_row methods[] = {
    {"3DES ECB (1)", 1, 24, 8, EVP_des_ede3_ecb, false},
    {"3DES ECB (0x2001)", 0x2001, 24, 8, EVP_des_ede3_ecb, false},
    {"3DES CBC (2)", 2, 24, 8, EVP_des_ede3_cbc, false},
    {"3DES CBC (0x2002)", 0x2002, 24, 8, EVP_des_ede3_cbc, false},
    {"DES ECB", 0x801, 8, 8, des_as_ede3_ecb, true},
    {"DES CBC", 0x802, 8, 8, des_as_ede3_cbc, true},
    {"2-key 3DES ECB", 0x1001, 16, 8, EVP_des_ede_ecb, false},
    {"2-key 3DES CBC", 0x1002, 16, 8, EVP_des_ede_cbc, false},
    {"AES-128 ECB", 0x4001, 16, 16, EVP_aes_128_ecb, false},
    {"AES-128 CBC", 0x4002, 16, 16, EVP_aes_128_cbc, false},
    {"AES-192 ECB", 0x8001, 24, 16, EVP_aes_192_ecb, false},
    {"AES-192 CBC", 0x8002, 24, 16, EVP_aes_192_cbc, false},
    {"AES-256 ECB", 0x10001, 32, 16, EVP_aes_256_ecb, false},
    {"AES-256 CBC", 0x10002, 32, 16, EVP_aes_256_cbc, false},
    {"SM4 ECB", 0x401, 16, 16, EVP_sm4_ecb, false},
};

bytes reference_key(const method_row &m) {
    bytes key = make_bytes(m.key_len, 0x00);  // first bytes of "R5_KEY"
    if (m.single_des) {
        bytes k8 = key;
        key.clear();
        for (int i = 0; i < 3; ++i)
            key.insert(key.end(), k8.begin(), k8.end());
    }
    return key;
}

uint32_t token_encrypt(void *h, uint32_t method, uint32_t pad, const bytes &in, bytes &out) {
    uint32_t len = 0;
    uint32_t st = QuibexEncrypt(h, method, pad, in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
    if (st != st_ok)
        return st;
    out.assign(len, 0);
    st = QuibexEncrypt(h, method, pad, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    out.resize(len);
    return st;
}

uint32_t token_decrypt(void *h, uint32_t method, uint32_t pad, const bytes &in, bytes &out) {
    uint32_t len = static_cast<uint32_t>(in.size());
    out.assign(len, 0);
    uint32_t st = QuibexDecrypt(h, method, pad, in.data(), len, out.data(), &len);
    out.resize(len);
    return st;
}

}  // namespace

using ApiCrypto = token_test;

TEST_F(ApiCrypto, EveryMethodMatchesOpenSsl) {
    void *h = open();
    for (const method_row &m : methods) {
        for (uint32_t pad : {0u, 1u}) {
            for (size_t n : {m.block, 3 * m.block, size_t{5}, size_t{37}}) {
                if (pad == 0 && n % m.block != 0)
                    continue;
                SCOPED_TRACE(std::string(m.name) + " pad " + std::to_string(pad) + " n " + std::to_string(n));
                bytes in = make_bytes(n, 0x61, 11);
                bytes want = evp_crypt(m.cipher(), reference_key(m), in, true, pad == 1);
                bytes got;
                ASSERT_EQ(token_encrypt(h, m.method, pad, in, got), st_ok);
                EXPECT_EQ(got, want);
                bytes plain;
                ASSERT_EQ(token_decrypt(h, m.method, pad, got, plain), st_ok);
                EXPECT_EQ(plain, in);
            }
        }
    }
}

TEST_F(ApiCrypto, LengthRules) {
    void *h = open();
    bytes in16 = make_bytes(16, 1), in15 = make_bytes(15, 1);
    uint32_t len = 0;
    ASSERT_EQ(QuibexEncrypt(h, 1, 1, in16.data(), 16, nullptr, &len), st_ok);
    EXPECT_EQ(len, 24u);
    ASSERT_EQ(QuibexEncrypt(h, 1, 0, in16.data(), 16, nullptr, &len), st_ok);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(QuibexEncrypt(h, 1, 0, in15.data(), 15, nullptr, &len), st_invalid_param);
    // Padding types other than 1 mean no padding.
    EXPECT_EQ(QuibexEncrypt(h, 1, 2, in15.data(), 15, nullptr, &len), st_invalid_param);
    bytes out(64, 0xEE);
    len = 23;
    EXPECT_EQ(QuibexEncrypt(h, 1, 1, in16.data(), 16, out.data(), &len), st_buffer_too_small);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(out, bytes(64, 0xEE));
    len = 64;
    EXPECT_EQ(QuibexDecrypt(h, 1, 0, in15.data(), 15, out.data(), &len), st_in_length);
    len = 8;
    EXPECT_EQ(QuibexDecrypt(h, 1, 0, in16.data(), 16, out.data(), &len), st_buffer_too_small);
    EXPECT_EQ(len, 16u);
    len = 0;
    EXPECT_EQ(QuibexDecrypt(h, 1, 0, in16.data(), 16, nullptr, &len), st_ok);
    EXPECT_EQ(len, 16u);
}

TEST_F(ApiCrypto, UnsupportedMethodsAreRefused) {
    void *h = open();
    bytes in = make_bytes(16, 1), out(32);
    // 0x101 (SM1) is not run by the token; 0x402 (SM4 CBC) needs an IV of a
    // whole block, and these exports always pass none.
    for (uint32_t method : {0u, 3u, 0x999u, 0x80000243u, 0x101u, 0x402u}) {
        SCOPED_TRACE(method);
        uint32_t len = 32;
        EXPECT_EQ(QuibexEncrypt(h, method, 0, in.data(), 16, out.data(), &len), st_invalid_param);
    }
}

TEST_F(ApiCrypto, EncryptUpdatesAreChunked) {
    void *h = open();
    bytes in = make_bytes(3000, 7, 3);
    ASSERT_EQ(token->control("transcript on"), "ok");
    bytes got;
    ASSERT_EQ(token_encrypt(h, 0x4001, 1, in, got), st_ok);
    EXPECT_EQ(got.size(), 3008u);
    EXPECT_EQ(got, evp_crypt(EVP_aes_128_ecb(), make_bytes(16, 0), in, true, true));
    auto cmds = transcript(*token);
    auto updates = with_ins(cmds, 0xA8);
    auto finals = with_ins(cmds, 0xAA);
    ASSERT_EQ(updates.size(), 3u);
    // application, container and key IDs (6 bytes) precede the data
    EXPECT_EQ(updates[0].data().size(), 6u + 1024);
    EXPECT_EQ(updates[1].data().size(), 6u + 1024);
    EXPECT_EQ(updates[2].data().size(), 6u + 944);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].data().size(), 6u + 8);
}

TEST_F(ApiCrypto, SeededDigest) {
    void *h = open();
    bytes data = make_bytes(2100, 0x33, 9);
    uint32_t len = 0;
    ASSERT_EQ(QuibexSHA1WithSeed(h, data.data(), 2100, nullptr, &len), st_ok);
    EXPECT_EQ(len, 20u);
    bytes digest(20);
    len = 20;
    ASSERT_EQ(QuibexSHA1WithSeed(h, data.data(), 2100, digest.data(), &len), st_ok);
    EXPECT_EQ(QuibexGetLastError(), st_ok);
    bytes joined = data;
    bytes seed = make_bytes(32, 0x20);
    joined.insert(joined.end(), seed.begin(), seed.end());
    EXPECT_EQ(digest, sha1(joined));

    bytes small(20, 0xEE);
    len = 19;
    EXPECT_EQ(QuibexSHA1WithSeed(h, data.data(), 10, small.data(), &len), st_buffer_too_small);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(QuibexGetLastError(), st_buffer_too_small);

    len = 20;
    ASSERT_EQ(QuibexSHA1WithSeed(h, nullptr, 0, digest.data(), &len), st_ok);
    EXPECT_EQ(digest, sha1(seed));
}

TEST_F(ApiCrypto, SeededDigestNeedsTheUser) {
    void *h = open_without_pin();
    bytes digest(20);
    uint32_t len = 20;
    EXPECT_EQ(QuibexSHA1WithSeed(h, digest.data(), 4, digest.data(), &len), st_not_logged_in);
    EXPECT_EQ(QuibexGetLastError(), st_not_logged_in);
}

TEST_F(ApiCrypto, TokensWithDifferentSeedsDigestDifferently) {
    add_token("R5VT0002");
    bytes other_seed = make_bytes(32, 0x99, 5);
    void *b = open(default_admin_pin, pin_admin, "R5VT0002");
    ASSERT_EQ(QuibexSetSeedKey(b, other_seed.data()), st_ok);
    QuibexClose(b);
    b = open(default_user_pin, pin_user, "R5VT0002");
    void *a = open();
    bytes data = make_bytes(40, 0x10);
    bytes da(20), db(20);
    uint32_t la = 20, lb = 20;
    ASSERT_EQ(QuibexSHA1WithSeed(a, data.data(), 40, da.data(), &la), st_ok);
    ASSERT_EQ(QuibexSHA1WithSeed(b, data.data(), 40, db.data(), &lb), st_ok);
    EXPECT_NE(da, db);
    bytes joined = data;
    joined.insert(joined.end(), other_seed.begin(), other_seed.end());
    EXPECT_EQ(db, sha1(joined));
}

TEST_F(ApiCrypto, RandomBytesComeInPieces) {
    void *h = open_without_pin();
    ASSERT_EQ(token->control("transcript on"), "ok");
    bytes a(2500, 0), b(2500, 0);
    ASSERT_EQ(QuibexGenRandom(h, 2500, a.data()), st_ok);
    auto randoms = with_ins(transcript(*token), 0x50);
    ASSERT_EQ(randoms.size(), 3u);
    // GenRandom is an extended case 2: CLA INS P1 P2 00 Le(2).
    auto le = [](const recorded_command &c) {
        return c.raw.size() >= 7 ? (static_cast<uint32_t>(c.raw[5]) << 8 | c.raw[6]) : 0u;
    };
    EXPECT_EQ(le(randoms[0]), 1024u);
    EXPECT_EQ(le(randoms[1]), 1024u);
    EXPECT_EQ(le(randoms[2]), 452u);
    ASSERT_EQ(QuibexGenRandom(h, 2500, b.data()), st_ok);
    EXPECT_NE(a, b);
    EXPECT_NE(a, bytes(2500, 0));
    // Zero bytes: nothing asked, nothing written.
    bytes untouched(4, 0xEE);
    EXPECT_EQ(QuibexGenRandom(h, 0, untouched.data()), st_ok);
    EXPECT_EQ(untouched, bytes(4, 0xEE));
}

TEST_F(ApiCrypto, RandomNeedsAnOpenDevice) {
    void *h = open();
    QuibexClose(h);
    uint8_t buf[4];
    EXPECT_EQ(QuibexGenRandom(h, 4, buf), st_not_opened);
}
