// The plugin host's variant of the token API (linked from r5mw_host): its
// own rules for opening and for the application extended value.
#include <cstring>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

constexpr uint32_t host_no_pin = 255;

}  // namespace

using HostRules = token_test;

TEST_F(HostRules, PasswordType255OpensWithoutAnyPinStep)
{
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    ASSERT_EQ(token->control("transcript on"), "ok");
    void *h = nullptr;
    ASSERT_EQ(QuibexOpen(default_serial, "anything", host_no_pin, &h), st_ok);
    ASSERT_NE(h, nullptr);
    // No challenge and no VerifyPin were sent.
    EXPECT_TRUE(with_ins(transcript(*token), 0x18).empty());
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, buf, 8), st_not_logged_in);
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

TEST_F(HostRules, MissingPinOpensWithoutAnyPinStep)
{
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    void *h = nullptr;
    ASSERT_EQ(QuibexOpen(default_serial, nullptr, pin_user, &h), st_ok);
    ASSERT_NE(h, nullptr);
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
}

TEST_F(HostRules, FailedPinStepStillGivesTheHandle)
{
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    void *h = nullptr;
    EXPECT_EQ(QuibexOpen(default_serial, "wrong", pin_user, &h), st_pin_incorrect);
    ASSERT_NE(h, nullptr);
    // The handle is the entry, but its device and application are closed.
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_not_opened);
    void *again = nullptr;
    ASSERT_EQ(QuibexOpen(default_serial, default_user_pin, pin_user, &again), st_ok);
    EXPECT_EQ(again, h);
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
}

TEST_F(HostRules, ExtendedValueOneAllowsEverything)
{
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
    EXPECT_EQ(out, tdes_ecb(default_main_key(), in, true));
    bytes digest(20);
    len = 20;
    EXPECT_EQ(QuibexSHA1WithSeed(h, in.data(), 16, digest.data(), &len), st_ok);
}
