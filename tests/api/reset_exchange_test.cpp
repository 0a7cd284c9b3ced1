// The whole password-reset exchange between a user's token and an
// administrator who knows the main key and the administrator PIN.
#include <algorithm>
#include <cctype>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

constexpr char new_pin[] = "13572468";

// The 256-byte buffer is ample; the call writes the real length through len, and the vector is
// shrunk to it (152 bytes in the tests below).
bytes make_request(void *h, const char *info = "forgot my pin") {
    bytes req(256, 0);
    uint32_t len = 256;
    EXPECT_EQ(QuibexGenResetPwdRequest(h, info, req.data(), &len), st_ok);
    req.resize(len);
    return req;
}

// Plays the administrator with the fixture's main key and administrator PIN by default; 168 is
// exactly the response size, so the buffer is never too small.
bytes make_response(const bytes &req, const char *admin = default_admin_pin, const char *pin = new_pin,
                    const bytes &key = default_main_key()) {
    bytes resp(168, 0);
    uint32_t len = 168;
    EXPECT_EQ(QuibexGenResetpwdResponse(key.data(), req.data(), static_cast<uint32_t>(req.size()), admin, pin,
                                        resp.data(), &len),
              st_ok);
    resp.resize(len);
    return resp;
}

// "YYYY-MM-DD hh:mm:ss"
bool looks_like_time_stamp(const std::string &s) {
    // Every 'd' position must be a digit and every other position must equal the separator at the
    // same place, so any string of another length fails at once.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast keeps a negative char from reaching isdigit, whose argument must fit an
        // unsigned char.
        bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (shape[i] == 'd' ? !digit : s[i] != shape[i])
            return false;
    }
    return true;
}

}  // namespace

using ApiResetExchange = token_test;

TEST_F(ApiResetExchange, ForgottenPinIsReset) {
    void *h = open_without_pin();
    bytes req = make_request(h);
    ASSERT_EQ(req.size(), 152u);
    EXPECT_EQ(QuibexGetLastError(), st_ok);

    char info[32], stamp[32], uid[32];
    // The administrator reads the request with the main key alone, without the token, and sees the
    // token's serial as uid.
    ASSERT_EQ(QuibexGetRequestInfo(default_main_key().data(), req.data(), 152, info, stamp, uid), st_ok);
    EXPECT_STREQ(uid, default_serial);
    EXPECT_STREQ(info, "forgot my pin");
    EXPECT_TRUE(looks_like_time_stamp(stamp)) << stamp;

    bytes resp = make_response(req);
    ASSERT_EQ(resp.size(), 168u);
    // The token accepts the response through the same handle that made the request, which still
    // holds its challenge.
    ASSERT_EQ(QuibexResetPassword(h, resp.data(), 168), st_ok);
    EXPECT_EQ(QuibexGetLastError(), st_ok);
    QuibexClose(h);

    void *again = nullptr;
    // After the reset the old user PIN is refused and only the new one opens the token.
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &again), st_pin_incorrect);
    EXPECT_EQ(QuibexOpen(default_serial, new_pin, pin_user, &again), st_ok);
}

// The key that deciphered the response is destroyed before the token is
// asked to unblock, in that order on the wire.
TEST_F(ApiResetExchange, KeyIsClosedBeforeTheUnblock) {
    void *h = open_without_pin();
    bytes resp = make_response(make_request(h));
    // Recording starts after the request and response exist, so only commands sent by
    // QuibexResetPassword are captured.
    ASSERT_EQ(token->control("transcript on"), "ok");
    ASSERT_EQ(QuibexResetPassword(h, resp.data(), 168), st_ok);
    // The key and cipher commands and the unblock, in the order sent (PIN
    // information reads in between do not matter here).
    const std::vector<uint8_t> want = {0x12, 0xAC, 0xB0, 0xB2, 0xC4, 0x1A};
    std::vector<uint8_t> order;
    // Other commands are filtered out; only the last six matching ones are compared, so earlier
    // matches during the exchange cannot spoil the check.
    for (const recorded_command &c : transcript(*token))
        if (std::find(want.begin(), want.end(), c.ins()) != want.end())
            order.push_back(c.ins());
    ASSERT_GE(order.size(), want.size());
    EXPECT_EQ(std::vector<uint8_t>(order.end() - static_cast<long>(want.size()), order.end()), want)
        << "import, decipher, destroy the key, then RemoteUnblockPin";
}

TEST_F(ApiResetExchange, PinsOfEveryAllowedLength) {
    // 13 characters fill the encrypted block exactly (2 + 13 + 1 bytes).
    for (const std::string pin : {"1", "7654321", "1234567890123"}) {
        SCOPED_TRACE(pin);
        // Each PIN needs a fresh handle and request, since the previous handle was closed and its
        // challenge used.
        void *h = open_without_pin();
        bytes req = make_request(h);
        bytes resp = make_response(req, default_admin_pin, pin.c_str());
        ASSERT_EQ(QuibexResetPassword(h, resp.data(), 168), st_ok);
        QuibexClose(h);
        void *again = nullptr;
        // Opening with the new PIN proves the token stored exactly that PIN for each length,
        // shortest to longest.
        ASSERT_EQ(QuibexOpen(default_serial, pin.c_str(), pin_user, &again), st_ok);
        QuibexClose(again);
    }
}

TEST_F(ApiResetExchange, LongUserInformationIsCut) {
    void *h = open_without_pin();
    std::string info(60, 'i');
    bytes req = make_request(h, info.c_str());
    char got[32], stamp[32], uid[32];
    // A 60-character information comes back cut to 31 characters.
    ASSERT_EQ(QuibexGetRequestInfo(default_main_key().data(), req.data(), 152, got, stamp, uid), st_ok);
    EXPECT_EQ(std::string(got), std::string(31, 'i'));
    // An empty information still yields a valid request that reads back as an empty string.
    bytes empty = make_request(h, "");
    ASSERT_EQ(QuibexGetRequestInfo(default_main_key().data(), empty.data(), 152, got, stamp, uid), st_ok);
    EXPECT_STREQ(got, "");
}

TEST_F(ApiResetExchange, RequestCapacity) {
    void *h = open_without_pin();
    bytes req(256, 0xEE);
    // 135 and 151 are both below the 152 bytes a request needs; each is refused, stored as the
    // last error, and leaves the 0xEE buffer untouched.
    uint32_t len = 135;
    EXPECT_EQ(QuibexGenResetPwdRequest(h, "x", req.data(), &len), st_buffer_too_small);
    EXPECT_EQ(QuibexGetLastError(), st_buffer_too_small);
    EXPECT_EQ(req, bytes(256, 0xEE));
    len = 151;
    EXPECT_EQ(QuibexGenResetPwdRequest(h, "x", req.data(), &len), st_buffer_too_small);
    EXPECT_EQ(req, bytes(256, 0xEE));
    len = 152;
    // Exactly 152 succeeds, and len reports the bytes written.
    EXPECT_EQ(QuibexGenResetPwdRequest(h, "x", req.data(), &len), st_ok);
    EXPECT_EQ(len, 152u);
}

TEST_F(ApiResetExchange, RequestNeedsAnOpenToken) {
    void *h = open_without_pin();
    QuibexClose(h);
    bytes req(152);
    uint32_t len = 152;
    // A closed handle is refused with st_not_opened, and that status is also kept as the last
    // error.
    EXPECT_EQ(QuibexGenResetPwdRequest(h, "x", req.data(), &len), st_not_opened);
    EXPECT_EQ(QuibexGetLastError(), st_not_opened);
}

TEST_F(ApiResetExchange, WrongMainKeyIsCaughtByTheAdministrator) {
    void *h = open_without_pin();
    bytes req = make_request(h);
    bytes other = default_main_key();
    // One flipped bit in the main key makes both host calls fail with st_invalid_param before any
    // token is involved.
    other[3] ^= 0x20;
    char info[32], stamp[32], uid[32];
    EXPECT_EQ(QuibexGetRequestInfo(other.data(), req.data(), 152, info, stamp, uid), st_invalid_param);
    bytes resp(168);
    uint32_t len = 168;
    EXPECT_EQ(QuibexGenResetpwdResponse(other.data(), req.data(), 152, default_admin_pin, new_pin,
                                        resp.data(), &len),
              st_invalid_param);
}

TEST_F(ApiResetExchange, ResponseForAnotherTokenIsRefused) {
    add_token("R5VT0002");
    void *a = open_without_pin();
    void *b = open_without_pin("R5VT0002");
    bytes req_a = make_request(a);
    // Giving b a pending challenge of its own means the refusal below comes from the uid in the
    // response, not from a missing challenge.
    make_request(b);  // b has a challenge of its own
    bytes resp = make_response(req_a);
    uint32_t before = QuibexGetLastError();
    EXPECT_EQ(QuibexResetPassword(b, resp.data(), 168), st_invalid_param);
    EXPECT_EQ(QuibexGetLastError(), before);  // the uid check is not stored
    // Both retry counters of the added token stay at 6, so no PIN was presented to it.
    EXPECT_EQ(tries(*others[0]), (std::vector<int>{6, 6}));
}

TEST_F(ApiResetExchange, ChangedRandomInResponseFails) {
    void *h = open_without_pin();
    bytes req = make_request(h);
    bytes resp = make_response(req);
    // Bytes 0, 7 and 15 lie in the response's clear random, from which the response key is made,
    // so each flipped copy must be rejected.
    for (size_t i : {0u, 7u, 15u}) {
        SCOPED_TRACE(i);
        bytes bad = resp;
        bad[i] ^= 0x01;
        EXPECT_NE(QuibexResetPassword(h, bad.data(), 168), st_ok);
    }
    void *again = nullptr;
    QuibexClose(h);
    // None of the damaged responses changed the PIN: the new PIN still fails after reopening.
    EXPECT_EQ(QuibexOpen(default_serial, new_pin, pin_user, &again), st_pin_incorrect);
}

TEST_F(ApiResetExchange, StaleChallengeIsRefusedByTheToken) {
    void *h = open_without_pin();
    bytes first = make_request(h);
    make_request(h);  // a newer challenge replaces the first
    bytes resp = make_response(first);
    // The token keeps only the newest challenge; the response to the first one fails as a wrong
    // PIN.
    EXPECT_EQ(QuibexResetPassword(h, resp.data(), 168), st_pin_incorrect);
    // The refused attempt costs one administrator try, leaving the counter at 5.
    EXPECT_EQ(tries()[1], 5);  // the administrator PIN paid for it
}

TEST_F(ApiResetExchange, WrongAdministratorPinIsRefusedByTheToken) {
    void *h = open_without_pin();
    bytes req = make_request(h);
    // The response is built with a wrong administrator PIN; the token reports it as
    // st_pin_incorrect and keeps it as last error.
    bytes resp = make_response(req, "11111111");
    EXPECT_EQ(QuibexResetPassword(h, resp.data(), 168), st_pin_incorrect);
    EXPECT_EQ(QuibexGetLastError(), st_pin_incorrect);
}

TEST_F(ApiResetExchange, ResponseLengthBounds) {
    void *h = open_without_pin();
    bytes req = make_request(h);
    bytes resp = make_response(req);
    // Extending to 300 bytes keeps the buffer readable for the longer lengths tried below.
    resp.resize(300, 0);
    for (uint32_t len : {0u, 16u, 167u, 273u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        // Each of these lengths, shorter or longer than 168, is refused with st_invalid_param.
        EXPECT_EQ(QuibexResetPassword(h, resp.data(), len), st_invalid_param);
    }
}
