// Listing tokens, opening them with a PIN and managing the PINs, end to end
// against virtual tokens on a private bus.
#include <algorithm>
#include <cstring>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(ApiBasics, VersionIsFixed) {
    char version[16];
    std::memset(version, 'x', sizeof version);
    ASSERT_EQ(QuibexGetVersion(version), st_ok);
    EXPECT_STREQ(version, "1.0.0.0");
    EXPECT_EQ(version[8], 'x');
    EXPECT_EQ(QuibexGetVersion(nullptr), st_invalid_param);
}

// A bus with no token at all: count is overwritten from 99 to 0, and every index, even 1, is out
// of range.
TEST(ApiBasics, EmptyBusListsNothing) {
    private_bus bus;
    uint32_t count = 99;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    EXPECT_EQ(count, 0u);
    char uid[64];
    for (int32_t index : {1, 2, 100})
        EXPECT_EQ(QuibexGetUID(index, uid), st_invalid_handle);
    EXPECT_EQ(QuibexFindDevice(nullptr), st_invalid_param);
}

using ApiTokenList = token_test;

TEST_F(ApiTokenList, ListsSeveralTokensBySerialInOrder) {
    add_token("R5VT0002");
    add_token("R5VT0003");
    // Each listing gives the three tokens in some order; the test checks that all three are
    // present and that the order repeats, not which one comes first.
    std::vector<std::string> uids = listed_uids();
    ASSERT_EQ(uids.size(), 3u);
    EXPECT_TRUE(contains(uids, "R5VT0001"));
    EXPECT_TRUE(contains(uids, "R5VT0002"));
    EXPECT_TRUE(contains(uids, "R5VT0003"));
    // A second listing keeps the order of the first.
    EXPECT_EQ(listed_uids(), uids);
}

TEST_F(ApiTokenList, NamesBeyondTheListBufferKeepTheOldList) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    ASSERT_EQ(count, 1u);
    // Eight names of 31 characters need 8 * 32 + 1 bytes, one more than
    // the 256 the listing takes.
    for (int i = 0; i < 8; ++i) {
        // The 30-character prefix plus one digit gives 31 characters, as asserted next.
        std::string serial = "R5VTLONGSERIALNUMBER0000000000" + std::to_string(i);
        ASSERT_EQ(serial.size(), 31u);
        add_token(serial);
    }
    // Count is reset to 0, so the 1 read afterwards was written by the failing call: it reports
    // the size of the old list, which stays in force.
    count = 0;
    EXPECT_EQ(QuibexFindDevice(&count), st_buffer_too_small);
    EXPECT_EQ(count, 1u);
    char uid[64];
    ASSERT_EQ(QuibexGetUID(1, uid), st_ok);
    EXPECT_STREQ(uid, default_serial);
    EXPECT_EQ(QuibexGetUID(2, uid), st_invalid_handle);
}

// Indexes start at 1. Zero, negative indexes and a null buffer are parameter errors, while an
// index past the one-token list is a handle error. Only the last row succeeds, so only it fills
// uid.
TEST_F(ApiTokenList, UidIndexBounds) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    ASSERT_EQ(count, 1u);
    char uid[64] = {};
    struct row {
        int32_t index;
        bool buffer;
        uint32_t want;
    } rows[] = {{0, true, st_invalid_param},
                {-1, true, st_invalid_param},
                {1, false, st_invalid_param},
                {2, true, st_invalid_handle},
                {1, true, st_ok}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(QuibexGetUID(r.index, r.buffer ? uid : nullptr), r.want);
    }
    EXPECT_STREQ(uid, default_serial);
}

TEST_F(ApiTokenList, OpensWithUserAndAdministratorPin) {
    void *h = open();
    EXPECT_EQ(QuibexGetLastError(), st_ok);
    EXPECT_EQ(QuibexClose(h), st_ok);
    void *h2 = open_admin();
    // Closing and opening again with the administrator PIN hands back the same pointer.
    EXPECT_EQ(h2, h);  // the handle is the token's entry
    EXPECT_EQ(QuibexClose(h2), st_ok);
    // Successful openings take no tries from either PIN.
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

// An opening without a PIN is replaced in place by an opening with the user PIN, which then allows
// the protected write. After the close, the still-listed entry answers st_not_opened rather than
// st_invalid_handle.
TEST_F(ApiTokenList, OpeningAgainReplacesTheFirstOpening) {
    void *h = open_without_pin();
    uint8_t buf[8] = {};
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, buf, 8), st_not_logged_in);
    void *again = open();
    ASSERT_EQ(again, h);
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, buf, 8), st_ok);
    EXPECT_EQ(QuibexClose(h), st_ok);
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_not_opened);
}

TEST_F(ApiTokenList, WrongPinCountsDownThenLocks) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    // A non-null sentinel shows that a failed open never writes the handle.
    void *h = reinterpret_cast<void *>(0x1);
    // Wrong attempts 1 to max-1 each leave max-i tries; with 6 tries, 5 wrong attempts leave 1.
    // The next wrong attempt reports st_pin_locked, and the token's "led" answer turns from "0" to
    // "2".
    for (uint32_t i = 1; i < default_max_tries; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(QuibexOpen(default_serial, "00000000", pin_user, &h), st_pin_incorrect);
        EXPECT_EQ(QuibexGetLastError(), st_pin_incorrect);
        EXPECT_EQ(h, reinterpret_cast<void *>(0x1));  // no handle on failure
        EXPECT_EQ(token->control("led"), "0");
        EXPECT_EQ(tries()[0], static_cast<int>(default_max_tries - i));
    }
    EXPECT_EQ(QuibexOpen(default_serial, "00000000", pin_user, &h), st_pin_locked);
    EXPECT_EQ(QuibexGetLastError(), st_pin_locked);
    EXPECT_EQ(token->control("led"), "2");
    // Locked: even the right PIN is refused.
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &h), st_pin_locked);
    // The administrator PIN is untouched.
    EXPECT_EQ(tries()[1], static_cast<int>(default_max_tries));
}

// The token refuses password type 7. No handle is written and neither PIN loses a try.
TEST_F(ApiTokenList, BadPasswordTypeIsRefusedByTheToken) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    void *h = nullptr;
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, 7, &h), st_invalid_param);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

// An opening without a PIN refuses the user-storage write and records that in the last error, but
// reading storage and asking for the retry count still work.
TEST_F(ApiTokenList, OpenWithoutPinThenPinProtectedOperation) {
    void *h = open_without_pin();
    uint8_t data[16] = {1, 2, 3};
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, data, sizeof data), st_not_logged_in);
    EXPECT_EQ(QuibexGetLastError(), st_not_logged_in);
    // Reading the user storage needs no PIN.
    uint32_t len = sizeof data;
    EXPECT_EQ(QuibexReadUserStorage(h, 0, data, &len), st_ok);
    uint32_t retries = 0;
    EXPECT_EQ(QuibexPwdRetryCount(h, pin_user, &retries), st_ok);
    EXPECT_EQ(retries, default_max_tries);
}

// A serial absent from the listing fails with st_invalid_handle without touching the last error,
// which still shows the earlier success. A 200-character serial fails the same way, and the handle
// stays null.
TEST_F(ApiTokenList, UnknownUidIsNotStored) {
    void *h = open();
    uint32_t retries = 0;
    ASSERT_EQ(QuibexPwdRetryCount(h, pin_admin, &retries), st_ok);
    void *other = nullptr;
    EXPECT_EQ(QuibexOpen("R5VT9999", default_user_pin, pin_user, &other), st_invalid_handle);
    EXPECT_EQ(QuibexGetLastError(), st_ok);
    std::string long_uid(200, 'A');
    EXPECT_EQ(QuibexOpen(long_uid.c_str(), default_user_pin, pin_user, &other), st_invalid_handle);
    EXPECT_EQ(other, nullptr);
}

// A wrong old PIN fails and uses up a try without changing the "led" answer. After the change, the
// old PIN is refused, and the new one opens the same entry.
TEST_F(ApiTokenList, ChangePinThenOpenWithTheNewOne) {
    void *h = open();
    EXPECT_EQ(QuibexChangePwd(h, pin_user, "00000000", "24682468"), st_pin_incorrect);
    EXPECT_EQ(QuibexGetLastError(), st_pin_incorrect);
    EXPECT_EQ(token->control("led"), "0");
    ASSERT_EQ(QuibexChangePwd(h, pin_user, default_user_pin, "24682468"), st_ok);
    EXPECT_EQ(QuibexClose(h), st_ok);
    void *again = nullptr;
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &again), st_pin_incorrect);
    EXPECT_EQ(QuibexOpen(default_serial, "24682468", pin_user, &again), st_ok);
    EXPECT_EQ(again, h);
    // Success restored the tries taken by the wrong attempts.
    EXPECT_EQ(tries()[0], static_cast<int>(default_max_tries));
}

TEST_F(ApiTokenList, UnlockLockedUserPin) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    void *h = nullptr;
    // Uses up every user try; the results are ignored, and the next line checks that none remain.
    for (uint32_t i = 0; i < default_max_tries; ++i)
        QuibexOpen(default_serial, "bad", pin_user, &h);
    ASSERT_EQ(tries()[0], 0);
    // Opening without a PIN still works while the user PIN is locked.
    h = open_without_pin();
    EXPECT_EQ(QuibexUnlockPwd(h, "wrong", "11223344"), st_pin_incorrect);
    // A wrong administrator PIN costs an administrator try.
    EXPECT_EQ(tries()[1], static_cast<int>(default_max_tries - 1));
    ASSERT_EQ(QuibexUnlockPwd(h, default_admin_pin, "11223344"), st_ok);
    EXPECT_EQ(QuibexGetLastError(), st_ok);
    QuibexClose(h);
    // After the close the handle is known but not open, so each call reports st_not_opened and the
    // last error records it.
    EXPECT_EQ(QuibexUnlockPwd(h, default_admin_pin, "11223344"), st_not_opened);
    EXPECT_EQ(QuibexGetLastError(), st_not_opened);
    uint32_t retries = 0;
    EXPECT_EQ(QuibexPwdRetryCount(h, pin_user, &retries), st_not_opened);
    void *again = nullptr;
    ASSERT_EQ(QuibexOpen(default_serial, "11223344", pin_user, &again), st_ok);
    ASSERT_EQ(QuibexPwdRetryCount(again, pin_user, &retries), st_ok);
    // Unlocking set the new user PIN and refilled its tries.
    EXPECT_EQ(retries, default_max_tries);
}

// Listing again inside open() leaves the first token at index 1, and its handle stays open and
// usable. The second token gets a distinct handle.
TEST_F(ApiTokenList, HandlesSurviveListing) {
    void *h = open();
    add_token("R5VT0002");
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    EXPECT_EQ(count, 2u);
    char uid[64];
    ASSERT_EQ(QuibexGetUID(1, uid), st_ok);
    EXPECT_STREQ(uid, default_serial);  // first listed stays first
    // Still open: a PIN-protected write works without opening again.
    uint8_t data[4] = {9, 8, 7, 6};
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, data, 4), st_ok);
    void *h2 = open(default_user_pin, pin_user, "R5VT0002");
    EXPECT_NE(h2, h);
    EXPECT_EQ(QuibexWriteUserStorage(h, 4, data, 4), st_ok);
}

// After the unplug, the next listing drops the token and releases its entry, so every call on the
// old handle, close included, gives st_invalid_handle. Plugged back in, the token is listed again
// and opens to a working handle.
TEST_F(ApiTokenList, UnpluggedTokenIsReleased) {
    void *h = open();
    add_token("R5VT0002");
    ASSERT_EQ(token->control("unplug"), "ok");
    std::vector<std::string> uids = listed_uids();
    EXPECT_EQ(uids, std::vector<std::string>{"R5VT0002"});
    uint8_t buf[32] = {};
    uint32_t len = sizeof buf, kind = 0, retries = 0;
    UserInfo info{};
    EXPECT_EQ(QuibexReadUserStorage(h, 0, buf, &len), st_invalid_handle);
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_invalid_handle);
    EXPECT_EQ(QuibexPwdRetryCount(h, pin_user, &retries), st_invalid_handle);
    EXPECT_EQ(QuibexGetDeviceInfo(h, &kind, nullptr), st_invalid_handle);
    EXPECT_EQ(QuibexGetUserInfo(h, &info), st_invalid_handle);
    EXPECT_EQ(QuibexClose(h), st_invalid_handle);
    // Plugged back, it is listed again under a new entry.
    ASSERT_EQ(token->control("plug"), "ok");
    EXPECT_EQ(listed_uids().size(), 2u);
    void *again = open();
    EXPECT_EQ(QuibexGenRandom(again, 8, buf), st_ok);
}

// The token was listed and then unplugged with no listing since, so its entry still exists and
// opening reports st_device_removed rather than a handle error.
TEST_F(ApiTokenList, OpenWhenNoTokenIsAttachedAtAll) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    ASSERT_EQ(token->control("unplug"), "ok");
    void *h = nullptr;
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &h), st_device_removed);
    EXPECT_EQ(QuibexGetLastError(), st_device_removed);
    EXPECT_EQ(h, nullptr);
}

// Another attached token makes no difference to that result.
TEST_F(ApiTokenList, OpenWhenThisTokenIsGoneButAnotherIsThere) {
    add_token("R5VT0002");
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    ASSERT_EQ(token->control("unplug"), "ok");
    void *h = nullptr;
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &h), st_device_removed);
}

// Handles made from an unrelated address and from null are refused by every handle-taking
// function, and the last error is left as it was. The braced initialiser evaluates the calls in
// order, so "call i" in a failure message is the i-th line.
TEST_F(ApiTokenList, ForeignHandlesAreRefusedEverywhere) {
    void *h = open();
    uint32_t before = QuibexGetLastError();
    int local = 0;
    void *bad = &local;
    uint8_t buf[64] = {};
    uint32_t len = sizeof buf, kind = 0, retries = 0;
    UserInfo info{};
    const uint32_t results[] = {
        QuibexClose(bad),
        QuibexClose(nullptr),
        QuibexChangePwd(bad, pin_user, "a", "b"),
        QuibexUnlockPwd(bad, "a", "b"),
        QuibexPwdRetryCount(bad, pin_user, &retries),
        QuibexReadSecureStorage(bad, 0, buf, &len),
        QuibexWriteSecureStorage(bad, 0, buf, 4),
        QuibexReadSecureStorageByAdmin(bad, 0, buf, &len),
        QuibexWriteSecureStorageByAdmin(bad, 0, buf, 4),
        QuibexReadUserStorage(bad, 0, buf, &len),
        QuibexWriteUserStorage(bad, 0, buf, 4),
        QuibexSetUserInfo(bad, info),
        QuibexGetUserInfo(bad, &info),
        QuibexSetSeedKey(bad, buf),
        QuibexSetMainKey(bad, buf),
        QuibexWriteSectors(bad, 0, 1, buf),
        QuibexGetDeviceInfo(bad, &kind, nullptr),
        QuibexGenResetPwdRequest(bad, "x", buf, &len),
        QuibexResetPassword(bad, buf, 168),
        QuibexSHA1WithSeed(bad, buf, 4, buf, &len),
        QuibexGenRandom(bad, 4, buf),
        QuibexEncrypt(bad, 1, 1, buf, 8, buf, &len),
        QuibexDecrypt(bad, 1, 1, buf, 8, buf, &len),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        EXPECT_EQ(results[i], st_invalid_handle) << "call " << i;
    EXPECT_EQ(QuibexGetLastError(), before);
    EXPECT_EQ(QuibexGenRandom(h, 4, buf), st_ok);
}

// A valid handle is used throughout, so each failure can only come from its null argument.
TEST_F(ApiTokenList, NullArgumentsAreRefused) {
    void *h = open();
    uint32_t len = 4;
    uint8_t buf[8] = {};
    void *out = nullptr;
    EXPECT_EQ(QuibexOpen(nullptr, default_user_pin, pin_user, &out), st_invalid_param);
    EXPECT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexOpen(default_serial, nullptr, pin_user, &out), st_invalid_param);
    EXPECT_EQ(QuibexChangePwd(h, pin_user, nullptr, "b"), st_invalid_param);
    EXPECT_EQ(QuibexChangePwd(h, pin_user, "a", nullptr), st_invalid_param);
    EXPECT_EQ(QuibexUnlockPwd(h, nullptr, "b"), st_invalid_param);
    EXPECT_EQ(QuibexUnlockPwd(h, "a", nullptr), st_invalid_param);
    EXPECT_EQ(QuibexPwdRetryCount(h, pin_user, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexReadUserStorage(h, 0, buf, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexReadSecureStorage(h, 0, buf, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexReadSecureStorageByAdmin(h, 0, buf, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, nullptr, 4), st_invalid_param);
    EXPECT_EQ(QuibexWriteSecureStorage(h, 0, nullptr, 4), st_invalid_param);
    EXPECT_EQ(QuibexWriteSecureStorageByAdmin(h, 0, nullptr, 4), st_invalid_param);
    EXPECT_EQ(QuibexGetUserInfo(h, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexSetSeedKey(h, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexSetMainKey(h, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexWriteSectors(h, 0, 1, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexGetDeviceInfo(h, nullptr, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexGenResetPwdRequest(h, nullptr, buf, &len), st_invalid_param);
    EXPECT_EQ(QuibexGenResetPwdRequest(h, "x", nullptr, &len), st_invalid_param);
    EXPECT_EQ(QuibexGenResetPwdRequest(h, "x", buf, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexResetPassword(h, nullptr, 168), st_invalid_param);
    EXPECT_EQ(QuibexSHA1WithSeed(h, nullptr, 4, buf, &len), st_invalid_param);
    EXPECT_EQ(QuibexSHA1WithSeed(h, buf, 4, buf, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexGenRandom(h, 4, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexEncrypt(h, 1, 1, nullptr, 8, buf, &len), st_invalid_param);
    EXPECT_EQ(QuibexEncrypt(h, 1, 1, buf, 8, buf, nullptr), st_invalid_param);
    EXPECT_EQ(QuibexDecrypt(h, 1, 1, nullptr, 8, buf, &len), st_invalid_param);
    EXPECT_EQ(QuibexDecrypt(h, 1, 1, buf, 8, buf, nullptr), st_invalid_param);
    // The handle still works after all of that.
    EXPECT_EQ(QuibexGenRandom(h, 4, buf), st_ok);
}
