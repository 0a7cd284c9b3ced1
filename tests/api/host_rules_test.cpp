// The plugin host's variant of the token API (linked from r5mw_host): its
// own rules for opening and for the application extended value.
#include <cstring>

#include "api/token_list.h"

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

// Passed where QuibexOpen takes the PIN type; the test below expects this value to open the token
// without any PIN exchange, whatever PIN text is given.
constexpr uint32_t host_no_pin = 255;

}  // namespace

using ApiHostRules = token_test;

TEST_F(ApiHostRules, PasswordType255OpensWithoutAnyPinStep) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    // The transcript records every command from here on, so the check below can show that opening
    // sent no PIN-related command.
    ASSERT_EQ(token->control("transcript on"), "ok");
    void *h = nullptr;
    ASSERT_EQ(QuibexOpen(default_serial, "anything", host_no_pin, &h), st_ok);
    ASSERT_NE(h, nullptr);
    // No challenge and no VerifyPin were sent.
    EXPECT_TRUE(with_ins(transcript(*token), 0x18).empty());
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
    // The handle is open enough for random numbers, yet storage writes are refused as not logged
    // in, and the two retry counters stay at 6, so no PIN try was spent.
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, buf, 8), st_not_logged_in);
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

TEST_F(ApiHostRules, OpenWithoutPinMarksTheApplication) {
    // The fixture's open helper with QUIBEX_OPEN_WITHOUT_PIN gives the same state as type 255: the
    // application is open but the user is not verified.
    void *h = open("ignored", QUIBEX_OPEN_WITHOUT_PIN);
    uint8_t buf[8] = {};
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, buf, 8), st_not_logged_in);
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
}

TEST_F(ApiHostRules, MissingPinOpensWithoutAnyPinStep) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    void *h = nullptr;
    // A null PIN with the ordinary user type also skips the PIN step instead of failing.
    ASSERT_EQ(QuibexOpen(default_serial, nullptr, pin_user, &h), st_ok);
    ASSERT_NE(h, nullptr);
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
}

TEST_F(ApiHostRules, FailedPinStepStillGivesTheHandle) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    void *h = nullptr;
    // The wrong PIN is reported, yet the handle is still written out, so the caller can close it.
    EXPECT_EQ(QuibexOpen(default_serial, "wrong", pin_user, &h), st_pin_incorrect);
    ASSERT_NE(h, nullptr);
    // The handle is the entry, but its device and application are closed.
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_not_opened);
    EXPECT_EQ(QuibexClose(h), st_ok);
    void *again = nullptr;
    ASSERT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &again), st_ok);
    // The handle stands for the token's listed entry, so opening again returns the same pointer,
    // and the old copy works once more.
    EXPECT_EQ(again, h);
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
}

TEST_F(ApiHostRules, ExtendedValueOneAllowsEverything) {
    // The default fixture passes no --app-extended argument, and under it raw administrator
    // storage, the token cipher and the seeded digest all succeed.
    void *h = open_admin();
    bytes data = make_bytes(64, 3);
    ASSERT_EQ(QuibexWriteSecureStorageByAdmin(h, 0, data.data(), 64), st_ok);
    bytes back(64);
    uint32_t len = 64;
    ASSERT_EQ(QuibexReadSecureStorageByAdmin(h, 0, back.data(), &len), st_ok);
    EXPECT_EQ(back, data);
    QuibexClose(h);
    h = open();
    bytes in = make_bytes(16, 1), out(16);
    len = 16;
    EXPECT_EQ(QuibexEncrypt(h, 1, 0, in.data(), 16, out.data(), &len), st_ok);
    // Method 1 with mode 0 must match Triple DES ECB under the token's default main key.
    EXPECT_EQ(out, tdes_ecb(default_main_key(), in, true));
    bytes digest(20);
    len = 20;
    EXPECT_EQ(QuibexSHA1WithSeed(h, in.data(), 16, digest.data(), &len), st_ok);
}

namespace {

class ExtendedValue : public token_test, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Hands the test parameter to the virtual token as its application extended value.
    std::vector<std::string> extra_args() const override {
        return {"--app-extended", std::to_string(GetParam())};
    }
};

// For the instantiated values 0, 1, 2 and 255, only 1 and 2 allow the cipher and the digest.
bool crypto_allowed(uint32_t value) { return value != 0 && value != 255; }

}  // namespace

TEST_P(ExtendedValue, GatesTheTokenCipherAndDigest) {
    void *h = open();
    bytes in = make_bytes(16, 1), out(16, 0xEE);
    uint32_t len = 16;
    uint32_t want = crypto_allowed(GetParam()) ? st_ok : st_ext_refused;
    EXPECT_EQ(QuibexEncrypt(h, 1, 0, in.data(), 16, out.data(), &len), want);
    // The last-error slot must hold the same status the call returned, whether it succeeded or was
    // refused.
    EXPECT_EQ(QuibexGetLastError(), want);
    len = 16;
    EXPECT_EQ(QuibexDecrypt(h, 1, 0, in.data(), 16, out.data(), &len), want);
    bytes digest(20);
    len = 20;
    EXPECT_EQ(QuibexSHA1WithSeed(h, in.data(), 16, digest.data(), &len), want);
    EXPECT_EQ(QuibexGetLastError(), want);
    if (want != st_ok) {
        // A refused call must leave the caller's output buffer untouched, with the 0xEE fill
        // intact.
        EXPECT_EQ(out, bytes(16, 0xEE));
    }
}

TEST_P(ExtendedValue, GatesTheAdministratorsRawAccess) {
    void *h = open_admin();
    bytes data = make_bytes(32, 9);
    // Raw administrator access is stricter than the cipher gate: value 2 allows encryption but is
    // refused here.
    uint32_t want = GetParam() == 1 ? st_ok : st_ext_refused;
    EXPECT_EQ(QuibexWriteSecureStorageByAdmin(h, 0, data.data(), 32), want);
    EXPECT_EQ(QuibexGetLastError(), want);
    bytes back(32, 0xEE);
    uint32_t len = 32;
    EXPECT_EQ(QuibexReadSecureStorageByAdmin(h, 0, back.data(), &len), want);
    EXPECT_EQ(QuibexGetLastError(), want);
    if (want == st_ok) {
        EXPECT_EQ(back, data);
    } else {
        EXPECT_EQ(back, bytes(32, 0xEE));
        // On refusal the length is not updated either.
        EXPECT_EQ(len, 32u);
    }
    // A size query is answered before the value is consulted.
    len = 0;
    EXPECT_EQ(QuibexReadSecureStorageByAdmin(h, 0, nullptr, &len), st_ok);
    // A null buffer asks only for the size, which is 4096 even under values that refuse the read
    // itself.
    EXPECT_EQ(len, 4096u);
}

INSTANTIATE_TEST_SUITE_P(ApiHost, ExtendedValue, ::testing::Values(0u, 1u, 2u, 255u));

// The entry helpers the plugin host resolves its handles with.
TEST_F(ApiHostRules, EntryHelpersOpenAndCloseByUid) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    // After listing, an entry can be found by UID without opening it; an unknown or null UID gives
    // null.
    void *h = r5::api::find_entry(default_serial);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r5::api::find_entry("R5VT9999"), nullptr);
    EXPECT_EQ(r5::api::find_entry(nullptr), nullptr);
    EXPECT_TRUE(r5::api::entry_valid(h));
    int local = 0;
    // Only pointers to listed entries count as valid; any other address is rejected.
    EXPECT_FALSE(r5::api::entry_valid(&local));
    EXPECT_FALSE(r5::api::entry_has_device(h));
    EXPECT_FALSE(r5::api::entry_has_application(h));
    // Closing a listed entry that was never opened is fine.
    EXPECT_EQ(QuibexClose(h), st_ok);

    // open_entry opens the device and the application on the entry, with no PIN, and records st_ok
    // as the last error.
    ASSERT_EQ(r5::api::open_entry(h), st_ok);
    EXPECT_EQ(r5::api::last_error(), st_ok);
    EXPECT_TRUE(r5::api::entry_has_device(h));
    EXPECT_TRUE(r5::api::entry_has_application(h));
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
    // Opening again replaces the first opening.
    ASSERT_EQ(r5::api::open_entry(h), st_ok);
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
    EXPECT_EQ(r5::api::close_entry(h), st_ok);
    EXPECT_FALSE(r5::api::entry_has_device(h));
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_not_opened);
    // A pointer that is not an entry is refused before any device work.
    EXPECT_EQ(r5::api::open_entry(&local), st_invalid_handle);

    r5::api::set_last_error(0x1234);
    // set_last_error and QuibexGetLastError use the same slot.
    EXPECT_EQ(QuibexGetLastError(), 0x1234u);
    ASSERT_EQ(token->control("unplug"), "ok");
    // With the token unplugged, opening fails as removed, stores that status as the last error and
    // leaves the entry without a device.
    EXPECT_EQ(r5::api::open_entry(h), st_device_removed);
    EXPECT_EQ(r5::api::last_error(), st_device_removed);
    EXPECT_FALSE(r5::api::entry_has_device(h));
}
