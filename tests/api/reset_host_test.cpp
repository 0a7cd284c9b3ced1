// The administrator's side of the password-reset exchange, which needs no
// token: requests are built here with OpenSSL the way a token builds them,
// and responses are taken apart with OpenSSL.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "api_support.h"
#include "quibex_api.h"

using namespace r5::apitest;

namespace {

const bytes main_key = from_hex("f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbcc");
// Fixed values, so the record built below and the pin block expected from it can be recomputed
// exactly.
const bytes r_clear = make_bytes(16, 0x90, 3);
const bytes challenge = make_bytes(16, 0x10, 5);

// Builds the 128-byte plain record: clear random at 0, challenge at 16, then uid, information and
// time stamp in 32-byte fields at 32, 64 and 96; the zero fill terminates shorter texts.
bytes record_of(const std::string &uid, const std::string &info, const std::string &stamp) {
    bytes rec(128, 0);
    std::memcpy(rec.data(), r_clear.data(), 16);
    std::memcpy(rec.data() + 16, challenge.data(), 16);
    // Texts are copied without a length check, so callers keep each within its 32-byte field.
    std::memcpy(rec.data() + 32, uid.data(), uid.size());
    std::memcpy(rec.data() + 64, info.data(), info.size());
    std::memcpy(rec.data() + 96, stamp.data(), stamp.size());
    return rec;
}

// R || 3DES[R || "40718253"](3DES[main](record, PKCS#7 padded)).
bytes request_of(const bytes &record, const bytes &key = main_key) {
    // The 128-byte record gains a full 8-byte padding block under the main key, giving 136 bytes.
    bytes inner = evp_crypt(EVP_des_ede3_ecb(), key, record, true, true);
    bytes request_key = r_clear;
    for (char c : std::string("40718253"))
        request_key.push_back(static_cast<uint8_t>(c));
    // 136 is a multiple of 8, so the outer layer needs no padding; 16 clear random bytes plus 136
    // give the 152-byte request.
    bytes outer = tdes_ecb(request_key, inner, true);
    bytes req = r_clear;
    req.insert(req.end(), outer.begin(), outer.end());
    return req;
}

const bytes standard_record = record_of("R5VT0042", "help me", "2026-12-12 13:14:15");

// Holds a response taken apart: its clear random and its fully deciphered body.
struct opened_response {
    bytes r_prime;
    bytes plain;  // 152 bytes: T and four completing zero bytes
};

opened_response open_response(const bytes &resp) {
    opened_response o;
    // The response starts with R' in clear; the outer key is R' followed by its first 8 bytes, as
    // the response key is built in the codec test.
    o.r_prime.assign(resp.begin(), resp.begin() + 16);
    bytes key = o.r_prime;
    key.insert(key.end(), o.r_prime.begin(), o.r_prime.begin() + 8);
    // The outer layer is removed first, then the main-key layer; no padding is stripped, so 168 -
    // 16 = 152 plain bytes remain.
    bytes inner = tdes_ecb(key, bytes(resp.begin() + 16, resp.end()), false);
    o.plain = tdes_ecb(main_key, inner, false);
    return o;
}

uint32_t respond(const bytes &req, const char *admin, const char *pin, bytes &out, uint32_t capacity = 168) {
    // The 200-byte prefill is larger than any capacity used, and the vector is resized only on
    // success, so a failure leaves all 200 bytes at 0xEE.
    out.assign(200, 0xEE);
    uint32_t len = capacity;
    uint32_t st = QuibexGenResetpwdResponse(main_key.data(), req.data(), static_cast<uint32_t>(req.size()),
                                            admin, pin, out.data(), &len);
    if (st == st_ok)
        out.resize(len);
    return st;
}

// The pin_block the token expects, computed with OpenSSL.
bytes expected_pin_block(const std::string &admin, const std::string &pin, const bytes &n) {
    // The administrator PIN is zero-filled to 16 bytes and hashed with SHA-1; the first 16 bytes
    // of the digest are the SM4 key.
    bytes field(16, 0);
    std::memcpy(field.data(), admin.data(), admin.size());
    bytes h = sha1(field);
    bytes k(h.begin(), h.begin() + 16);
    bytes block(16, 0);
    // Block layout: PIN length in byte 0, a zero in byte 1, the PIN from byte 2, then a 0x80
    // marker; for 8 digits the marker lands at index 10, for 13 characters at index 15, the last
    // byte.
    block[0] = static_cast<uint8_t>(pin.size());
    std::memcpy(block.data() + 2, pin.data(), pin.size());
    block[pin.size() + 2] = 0x80;
    bytes out = sm4_ecb(k, block);
    // The check value is computed over the PIN followed by 0x80 and zeros to a multiple of 16: 8
    // digits give 9 bytes padded to 16, an empty PIN 1 byte padded to 16.
    bytes padded(pin.begin(), pin.end());
    padded.push_back(0x80);
    while (padded.size() % 16 != 0)
        padded.push_back(0);
    // SM4-CBC runs with the challenge as IV, so the check value binds the PIN block to the request
    // that carried that challenge.
    bytes cbc = evp_crypt(EVP_sm4_cbc(), k, padded, true, false, n);
    // The first four bytes of the last CBC block follow the 16 enciphered bytes, making the
    // 20-byte pin block.
    out.insert(out.end(), cbc.end() - 16, cbc.end() - 12);
    return out;
}

}  // namespace

TEST(ApiResetRequestInfo, ShowsWhoAskedAndWhen) {
    bytes req = request_of(standard_record);
    // 16 clear bytes plus 136 enciphered bytes match the length a token's request has.
    ASSERT_EQ(req.size(), 152u);
    char info[32], stamp[32], uid[32];
    ASSERT_EQ(QuibexGetRequestInfo(main_key.data(), req.data(), 152, info, stamp, uid), st_ok);
    EXPECT_STREQ(info, "help me");
    EXPECT_STREQ(stamp, "2026-12-12 13:14:15");
    EXPECT_STREQ(uid, "R5VT0042");
}

TEST(ApiResetRequestInfo, TextsFillingTheirFieldsStayTerminated) {
    bytes rec = record_of("R5VT0042", "x", "y");
    // Overwriting the information field with 32 characters leaves no NUL; the reader must still
    // return 31 characters and terminate them.
    std::memset(rec.data() + 64, 'I', 32);  // no NUL inside the field
    bytes req = request_of(rec);
    char info[32], stamp[32], uid[32];
    ASSERT_EQ(QuibexGetRequestInfo(main_key.data(), req.data(), 152, info, stamp, uid), st_ok);
    EXPECT_EQ(std::string(info), std::string(31, 'I'));
}

TEST(ApiResetRequestInfo, WrongKeyOrDamageWritesNothing) {
    bytes req = request_of(standard_record);
    bytes wrong_key = main_key;
    wrong_key[5] ^= 0x40;
    bytes damaged = req;
    // Byte 20 lies in the outer ciphertext, just after the 16 clear bytes, so the outer layer
    // deciphers wrongly.
    damaged[20] ^= 1;
    struct row {
        const char *name;
        const bytes &key;
        const bytes &request;
    } rows[] = {{"wrong main key", wrong_key, req}, {"damaged outer layer", main_key, damaged}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Prefilled outputs show that neither failure writes any partial text.
        char info[32] = "unchanged", stamp[32] = "unchanged", uid[32] = "unchanged";
        EXPECT_EQ(QuibexGetRequestInfo(r.key.data(), r.request.data(), 152, info, stamp, uid),
                  st_invalid_param);
        EXPECT_STREQ(info, "unchanged");
        EXPECT_STREQ(stamp, "unchanged");
        EXPECT_STREQ(uid, "unchanged");
    }
}

TEST(ApiResetRequestInfo, LengthsOutsideTheWorkBuffersAreRefused) {
    bytes req = request_of(standard_record);
    req.resize(300, 0);
    struct row {
        uint32_t length;
        // The accepted lengths run from 144 to 272; 143 and 273 and the largest value are refused,
        // both for reading and for answering.
        uint32_t want;
    } rows[] = {{0, st_invalid_param},
                {15, st_invalid_param},
                {143, st_invalid_param},
                {144, st_ok},
                {152, st_ok},
                {272, st_ok},
                {273, st_invalid_param},
                {0xFFFFFFFFu, st_invalid_param}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        char info[32], stamp[32], uid[32];
        EXPECT_EQ(QuibexGetRequestInfo(main_key.data(), req.data(), r.length, info, stamp, uid), r.want);
        bytes resp;
        // respond gets at most the 300 bytes the vector holds, so the largest length arrives as a
        // 300-byte request, which is also refused.
        EXPECT_EQ(respond(bytes(req.data(), req.data() + std::min<size_t>(r.length, 300)), "87654321", "1111",
                          resp),
                  r.length > 300 ? st_invalid_param : r.want);
    }
}

TEST(ApiResetResponse, CarriesRecordAndPinBlock) {
    bytes req = request_of(standard_record);
    bytes resp;
    ASSERT_EQ(respond(req, "87654321", "24681357", resp), st_ok);
    ASSERT_EQ(resp.size(), 168u);
    opened_response o = open_response(resp);
    ASSERT_EQ(o.plain.size(), 152u);
    // The record's clear random is replaced by R' in the response body.
    EXPECT_EQ(bytes(o.plain.begin(), o.plain.begin() + 16), o.r_prime);
    // Bytes 16 to 128 carry the rest of the record unchanged: challenge, uid, information and
    // stamp, 112 bytes.
    EXPECT_EQ(bytes(o.plain.begin() + 16, o.plain.begin() + 128),
              bytes(standard_record.begin() + 16, standard_record.end()));
    // Then 20 bytes of pin block and four zeros complete the body: 16 + 112 + 20 + 4 = 152.
    EXPECT_EQ(bytes(o.plain.begin() + 128, o.plain.begin() + 148),
              expected_pin_block("87654321", "24681357", challenge));
    EXPECT_EQ(bytes(o.plain.begin() + 148, o.plain.end()), bytes(4, 0));
}

TEST(ApiResetResponse, FreshRandomEachTime) {
    bytes req = request_of(standard_record);
    bytes a, b;
    ASSERT_EQ(respond(req, "87654321", "1111", a), st_ok);
    ASSERT_EQ(respond(req, "87654321", "1111", b), st_ok);
    // R' is drawn afresh for each call, so two responses to the same request differ in their first
    // 16 bytes.
    EXPECT_NE(bytes(a.begin(), a.begin() + 16), bytes(b.begin(), b.begin() + 16));
}

TEST(ApiResetResponse, PinLimits) {
    bytes req = request_of(standard_record);
    struct row {
        std::string admin, pin;
        uint32_t want;
    } rows[] = {
        {std::string(15, 'A'), "1", st_ok},
        {std::string(16, 'A'), "1", st_invalid_param},
        {"87654321", std::string(13, '7'), st_ok},
        {"87654321", std::string(14, '7'), st_invalid_param},
        {"87654321", "", st_ok},
        {"", "1234", st_ok},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.admin + "/" + r.pin);
        bytes resp;
        ASSERT_EQ(respond(req, r.admin.c_str(), r.pin.c_str(), resp), r.want);
        if (r.want == st_ok) {
            opened_response o = open_response(resp);
            // For every accepted row the pin block must match the one recomputed with OpenSSL.
            EXPECT_EQ(bytes(o.plain.begin() + 128, o.plain.begin() + 148),
                      expected_pin_block(r.admin, r.pin, challenge));
        }
    }
}

TEST(ApiResetResponse, SmallCapacityLeavesLengthAlone) {
    bytes req = request_of(standard_record);
    bytes out(200, 0xEE);
    // 167 is one byte short of the 168-byte response.
    uint32_t len = 167;
    EXPECT_EQ(QuibexGenResetpwdResponse(main_key.data(), req.data(), 152, "87654321", "1", out.data(), &len),
              st_buffer_too_small);
    // The refusal neither reports the needed size through len nor writes into the buffer.
    EXPECT_EQ(len, 167u);
    EXPECT_EQ(out, bytes(200, 0xEE));
}

TEST(ApiResetResponse, WrongMainKeyIsRefused) {
    bytes other = main_key;
    other[0] ^= 0x80;
    // The request is built under a key with a flipped top bit, so the true main key cannot open
    // it.
    bytes req = request_of(standard_record, other);
    bytes resp;
    EXPECT_EQ(respond(req, "87654321", "1", resp), st_invalid_param);
}

TEST(ApiResetHostExports, NullArgumentsAreRefused) {
    bytes req = request_of(standard_record);
    char t1[32], t2[32], t3[32];
    const uint8_t *k = main_key.data();
    // The request is otherwise valid, so each single null pointer is the only cause of each
    // refusal.
    EXPECT_EQ(QuibexGetRequestInfo(nullptr, req.data(), 152, t1, t2, t3), st_invalid_param);
    EXPECT_EQ(QuibexGetRequestInfo(k, nullptr, 152, t1, t2, t3), st_invalid_param);
    EXPECT_EQ(QuibexGetRequestInfo(k, req.data(), 152, nullptr, t2, t3), st_invalid_param);
    EXPECT_EQ(QuibexGetRequestInfo(k, req.data(), 152, t1, nullptr, t3), st_invalid_param);
    EXPECT_EQ(QuibexGetRequestInfo(k, req.data(), 152, t1, t2, nullptr), st_invalid_param);
    bytes out(168);
    uint32_t len = 168;
    EXPECT_EQ(QuibexGenResetpwdResponse(nullptr, req.data(), 152, "a", "b", out.data(), &len),
              st_invalid_param);
    EXPECT_EQ(QuibexGenResetpwdResponse(k, nullptr, 152, "a", "b", out.data(), &len), st_invalid_param);
    EXPECT_EQ(QuibexGenResetpwdResponse(k, req.data(), 152, nullptr, "b", out.data(), &len),
              st_invalid_param);
    EXPECT_EQ(QuibexGenResetpwdResponse(k, req.data(), 152, "a", nullptr, out.data(), &len),
              st_invalid_param);
    EXPECT_EQ(QuibexGenResetpwdResponse(k, req.data(), 152, "a", "b", nullptr, &len), st_invalid_param);
    EXPECT_EQ(QuibexGenResetpwdResponse(k, req.data(), 152, "a", "b", out.data(), nullptr), st_invalid_param);
}
