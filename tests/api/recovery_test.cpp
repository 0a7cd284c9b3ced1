// What a caller sees after the token goes away or stops answering, and the
// exchange state each token keeps for itself: removal and restart, a dead
// token during listing, lost replies to key imports, and chunk sizes that
// follow each token's own buffer and device class.
#include "token_fixture.h"

using namespace r5::apitest;

namespace {

constexpr uint32_t st_outcome_unknown = 0x0A000002;
constexpr uint32_t st_no_room = 0x0A000030;
constexpr uint8_t ins_write_file = 0x3A;

// The data length of a WriteFile command: application ID, offset, name
// length, name, data length, data.
size_t write_length(const recorded_command &cmd) {
    bytes d = cmd.data();
    if (d.size() < 6)
        return 0;
    size_t name_len = static_cast<size_t>(d[4]) << 8 | d[5];
    if (d.size() < 8 + name_len)
        return 0;
    return static_cast<size_t>(d[6 + name_len]) << 8 | d[7 + name_len];
}

std::vector<size_t> write_lengths(r5::test::vtoken_process &t) {
    std::vector<size_t> out;
    for (const recorded_command &c : with_ins(transcript(t), ins_write_file))
        out.push_back(write_length(c));
    return out;
}

uint32_t encrypt64(void *h) {
    bytes in = make_bytes(64, 3), out(72);
    uint32_t len = 72;
    return QuibexEncrypt(h, 1, 1, in.data(), 64, out.data(), &len);
}

class Removal : public token_test, public ::testing::WithParamInterface<const char *> {
protected:
    std::string interfaces() const override { return GetParam(); }
};

}  // namespace

// A token killed and started again, as a token pulled out and plugged back
// in: its old handle says the device was removed, on every call, until it
// is opened again; then listing and opening work as before.
TEST_P(Removal, RestartedTokenAnswersDeviceRemovedUntilOpenedAgain) {
    void *h = open();
    token->kill9();
    token->start();
    uint8_t r[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, r), st_device_removed);
    EXPECT_EQ(QuibexGenRandom(h, 8, r), st_device_removed);
    bytes buf(16);
    uint32_t len = 16;
    EXPECT_EQ(QuibexReadUserStorage(h, 0, buf.data(), &len), st_device_removed);
    EXPECT_EQ(encrypt64(h), st_device_removed);
    void *again = open();
    EXPECT_EQ(again, h) << "the token keeps its entry";
    EXPECT_EQ(QuibexGenRandom(again, 8, r), st_ok);
    EXPECT_EQ(encrypt64(again), st_ok);
}

INSTANTIATE_TEST_SUITE_P(ApiRemoval, Removal, ::testing::Values("hid", "disk"));

using ApiDiscovery = token_test;

// A token that stops answering is given one try during listing and left
// out; the others are listed. It is listed again once it answers.
TEST_F(ApiDiscovery, TokenThatDoesNotAnswerIsLeftOutAfterOneTry) {
    add_token("R5VT0002");
    ASSERT_EQ(listed_uids().size(), 2u);
    ASSERT_EQ(token->control("drop-replies 1000"), "ok");
    ASSERT_EQ(token->control("transcript on"), "ok");
    EXPECT_EQ(listed_uids(), std::vector<std::string>{"R5VT0002"});
    const auto sent = transcript(*token);
    ASSERT_EQ(sent.size(), 1u) << "one command, not sent again";
    EXPECT_EQ(sent[0].ins(), 0x0A) << "ReadOemInfo";
    ASSERT_EQ(token->control("clear-faults"), "ok");
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"R5VT0002", default_serial}));
}

using ApiKeyStore = token_test;

// The reply to a key import lost: the key may exist on the token under an
// ID the host never saw. Without a PIN verified through the handle the
// application is closed and opened again at once, which frees it.
TEST_F(ApiKeyStore, LostImportRepliesLeaveNoKeyBehind) {
    void *h = open_without_pin();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("import " + std::to_string(i));
        ASSERT_EQ(encrypt64(h), st_ok);
        ASSERT_EQ(token->control("at 1 corrupt 1"), "ok");  // the next import's reply
        EXPECT_EQ(encrypt64(h), st_outcome_unknown);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(encrypt64(h), st_ok) << i;
}

// With the user verified, closing the application would end the
// verification, so the keys are left until the caller closes the handle:
// a full key store says so (0x0A000030), and QuibexClose + QuibexOpen
// frees them.
TEST_F(ApiKeyStore, WhileVerifiedAFullStoreIsFreedByOpeningAgain) {
    void *h = open();
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(encrypt64(h), st_ok);
        ASSERT_EQ(token->control("at 1 corrupt 1"), "ok");
        ASSERT_EQ(encrypt64(h), st_outcome_unknown);
    }
    EXPECT_EQ(encrypt64(h), st_no_room);
    bytes secure(32);
    uint32_t len = 32;
    EXPECT_EQ(QuibexReadSecureStorage(h, 0, secure.data(), &len), st_no_room) << "still verified, still full";
    ASSERT_EQ(QuibexClose(h), st_ok);
    h = open();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(encrypt64(h), st_ok) << i;
    len = 32;
    EXPECT_EQ(QuibexReadSecureStorage(h, 0, secure.data(), &len), st_ok);
}

namespace {

class WholeFrameBigBuffer : public token_test {
protected:
    std::string interfaces() const override { return "hid-whole"; }
    std::vector<std::string> extra_args() const override { return {"--max-buffer", "1099"}; }
};

}  // namespace

// A whole-frame token that reports more buffer than one report carries:
// the chunk size stays within the 1069 bytes of a whole-frame command.
TEST_F(WholeFrameBigBuffer, ChunksFitTheReport) {
    void *h = open();
    ASSERT_EQ(token->control("transcript on"), "ok");
    bytes data = make_bytes(3000, 0x21, 3), back(3000);
    ASSERT_EQ(QuibexWriteUserStorage(h, 0, data.data(), 3000), st_ok);
    uint32_t len = 3000;
    ASSERT_EQ(QuibexReadUserStorage(h, 0, back.data(), &len), st_ok);
    EXPECT_EQ(back, data);
    const auto sent = transcript(*token);
    ASSERT_FALSE(sent.empty());
    for (const recorded_command &c : sent)
        EXPECT_LE(c.raw.size(), 1069u) << "INS " << int(c.ins());
    EXPECT_EQ(write_lengths(*token), (std::vector<size_t>{1023, 1023, 954}));
}

using ApiExchangeState = token_test;

// Two tokens with different buffer sizes and hardware versions, opened in
// both orders: each token's writes come in its own chunk size.
TEST_F(ApiExchangeState, EachTokenKeepsItsOwnChunkSize) {
    r5::test::vtoken_options small = token_options(*bus, "R5VT0002");
    small.extra_args = {"--max-buffer", "544", "--hardware-version", "1.0"};
    others.push_back(std::make_unique<r5::test::vtoken_process>(small));
    r5::test::vtoken_process &second = *others.back();
    const bytes data = make_bytes(2000, 0x40, 1);
    for (bool default_first : {true, false}) {
        SCOPED_TRACE(default_first ? "the default token opened first" : "the small one first");
        void *a = nullptr, *b = nullptr;
        if (default_first) {
            a = open();
            b = open(default_user_pin, pin_user, "R5VT0002");
        } else {
            b = open(default_user_pin, pin_user, "R5VT0002");
            a = open();
        }
        ASSERT_EQ(token->control("transcript on"), "ok");
        ASSERT_EQ(second.control("transcript on"), "ok");
        ASSERT_EQ(QuibexWriteUserStorage(a, 0, data.data(), 2000), st_ok);
        ASSERT_EQ(QuibexWriteUserStorage(b, 0, data.data(), 2000), st_ok);
        EXPECT_EQ(write_lengths(*token), (std::vector<size_t>{1024, 976}));
        EXPECT_EQ(write_lengths(second), (std::vector<size_t>{512, 512, 512, 464}));
        QuibexClose(a);
        QuibexClose(b);
    }
}
