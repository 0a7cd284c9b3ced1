// PIN protection: keys, protected blocks, MACs, the PIN commands' data and
// the PIN status rule, checked by a scripted token that decrypts what the
// host sends with OpenSSL.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "command/pin_protect.h"
#include "command_fixture.h"
#include "crypto/sm4.h"

namespace r5::test {
namespace {

// The rows fit a block of 2 length bytes, the payload and one 0x80 byte, rounded up to 16. For
// example, 13 gives 2+13+1 = 16, so 16; 14 gives 17, so 32; 0 gives 3, so 16; 110 gives 113, so
// 128.
TEST(PinBlock, Sizes) {
    struct row {
        size_t payload;
        size_t block;
    };
    const row rows[] = {{0, 16},  {8, 16},  {13, 16}, {14, 32},   {16, 32},
                        {29, 32}, {30, 48}, {64, 80}, {109, 112}, {110, 128}};
    for (const row &r : rows)
        EXPECT_EQ(r.block, protected_block_size(r.payload)) << r.payload;
    // The longest new PIN still fits the 128-byte data field with its ID and MAC.
    EXPECT_LE(2 + protected_block_size(change_pin_new_max) + 4, pin_command_data_max);
    // With the 109-character limit that NewPinLengthBound uses, the fitting case is 2+112+4 = 118.
    // One more character gives a 128-byte block and 2+128+4 = 134.
    EXPECT_GT(2 + protected_block_size(change_pin_new_max + 1) + 4, pin_command_data_max);
}

TEST(PinBlock, ContentDecrypts) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const bytes payload = text("fourteen chars");
    const secret_bytes sealed = protected_block(payload.data(), payload.size(), key);
    const bytes block(sealed.begin(), sealed.end());
    ASSERT_EQ(32u, block.size());
    const bytes plain = sm4_ecb_decrypt(key, block);
    // The length goes low byte first, then the payload, then 0x80 and zeros up to 32 bytes, the
    // same layout expected_block builds.
    bytes expected = {14, 0};
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.push_back(0x80);
    expected.resize(32, 0);
    EXPECT_EQ(expected, plain);
}

TEST(PinKey, HashLengths) {
    const pin_copy six = copy_pin("123456", verify_pin_max);
    EXPECT_EQ(6u, six.length);
    uint8_t key[16];
    // Given 16, the 6-character PIN is hashed as if padded with zeros to 16 bytes, which is what
    // the sha1_key comparison below checks.
    pin_key(six, 16, key);
    bytes sixteen = text("123456");
    sixteen.resize(16, 0);
    EXPECT_EQ(sha1_key(sixteen), bytes(key, key + 16));

    // A 40-character PIN is cut to verify_pin_max (32 here), and a null PIN gives length 0 rather
    // than failing.
    const pin_copy long_pin = copy_pin(std::string(40, 'p').c_str(), verify_pin_max);
    EXPECT_EQ(32u, long_pin.length) << "VerifyPin copies at most 32 characters";
    const pin_copy none = copy_pin(nullptr, 64);
    EXPECT_EQ(0u, none.length);
}

// A token that keeps its challenges and records the PIN commands.
struct pin_token_state {
    // Guards randoms and challenges, which the token handler updates on each GenRandom.
    std::mutex m;
    size_t randoms = 0;
    std::vector<bytes> challenges;  // 8-byte GenRandom replies, in order
};

// Answers only GenRandom with p1 0 and le 8. Every other command gets std::nullopt, so this
// handler does not answer it.
std::optional<reply> pin_token(const std::shared_ptr<pin_token_state> &st, const apdu &a) {
    if (a.ins == 0x50 && a.p1 == 0 && a.le == 8) {
        std::lock_guard<std::mutex> lock(st->m);
        bytes r(8);
        for (size_t i = 0; i < 8; ++i)
            r[i] = static_cast<uint8_t>(0x30 + 8 * st->randoms + i);
        ++st->randoms;
        // Kept in the order they were sent, so tests can use challenges[0] for the first proof and
        // challenges[1] for the ChangePin MAC.
        st->challenges.push_back(r);
        return ok_reply(r);
    }
    return std::nullopt;
}

class PinOps : public command_test {
protected:
    void SetUp() override {
        command_test::SetUp();
        tok_ = &add_token();
        state_ = std::make_shared<pin_token_state>();
        auto st = state_;
        // The lambda holds its own copy of the shared state pointer, so the handler keeps the
        // state alive on its own.
        tok_->set_handler([st](const apdu &a) { return pin_token(st, a); });
        dev_ = open_device();
        ASSERT_NE(nullptr, dev_);
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
        // Clearing here means commands sent while opening the device and application do not count
        // in the tests.
        tok_->clear();
    }

    // The plain protected block a command carries after its application ID.
    bytes decrypt_block(const apdu &a, const bytes &key, size_t block_len) {
        // The command data is the 2-byte application ID, then the block, and for change and
        // unblock a 4-byte MAC after it; only the block is cut out and decrypted.
        EXPECT_GE(a.data.size(), 2 + block_len);
        const bytes block(a.data.begin() + 2, a.data.begin() + 2 + static_cast<std::ptrdiff_t>(block_len));
        return sm4_ecb_decrypt(key.data(), block);
    }

    // For an 8-byte challenge and a block_len of 16, this gives 8, 0, the 8 bytes, 0x80 and 5
    // zeros.
    static bytes expected_block(const bytes &payload, size_t block_len) {
        bytes b = {static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
        b.insert(b.end(), payload.begin(), payload.end());
        b.push_back(0x80);
        b.resize(block_len, 0);
        return b;
    }

    // The IV is the 8-byte challenge followed by 8 zero bytes; the MAC is the 4 bytes sm4_mac
    // computes over the PIN text.
    static bytes expected_mac(const bytes &key, const bytes &challenge8, const bytes &pin) {
        uint8_t iv[16] = {};
        std::memcpy(iv, challenge8.data(), 8);
        uint8_t mac[4];
        crypto::sm4_mac(pin.size(), iv, key.data(), pin.data(), mac);
        return bytes(mac, mac + 4);
    }

    script_token *tok_ = nullptr;
    std::shared_ptr<pin_token_state> state_;
    device_handle *dev_ = nullptr;
    application_handle *app_ = nullptr;
};

TEST_F(PinOps, VerifyShortPinHashesSixteenBytes) {
    uint32_t retries = 99;
    ASSERT_EQ(0u, gm_verify_pin(app_, 1, "123456", &retries));
    const auto verify = tok_->commands(0x18);
    ASSERT_EQ(1u, verify.size());
    EXPECT_EQ(1, verify[0].p2);
    // 18 bytes: the ID 00 11, then one 16-byte block that carries the 8-byte challenge, sealed
    // with the hash of the zero-padded PIN.
    ASSERT_EQ(2u + 16, verify[0].data.size());
    EXPECT_EQ((bytes{0x00, 0x11}), bytes(verify[0].data.begin(), verify[0].data.begin() + 2));
    bytes pin16 = text("123456");
    pin16.resize(16, 0);
    EXPECT_EQ(expected_block(state_->challenges[0], 16), decrypt_block(verify[0], sha1_key(pin16), 16));
}

TEST_F(PinOps, VerifyTwentyCharacterPinHashesTwentyBytes) {
    const std::string pin(20, 'k');
    ASSERT_EQ(0u, gm_verify_pin(app_, 0, pin.c_str(), nullptr));
    const auto verify = tok_->commands(0x18);
    ASSERT_EQ(1u, verify.size());
    // A 20-character PIN is hashed as it is, with no padding. The block is still 16 bytes because
    // its payload is the 8-byte challenge.
    EXPECT_EQ(expected_block(state_->challenges[0], 16), decrypt_block(verify[0], sha1_key(text(pin)), 16));
}

TEST_F(PinOps, ChangePinUsesFirstSixteenCharactersOfOldPin) {
    const std::string old_pin = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
    const std::string new_pin = "new-pin-9";
    ASSERT_EQ(0u, gm_change_pin(app_, 0, old_pin.c_str(), new_pin.c_str(), nullptr));
    const auto verify = tok_->commands(0x18);
    const auto change = tok_->commands(0x16);
    ASSERT_EQ(1u, verify.size());
    ASSERT_EQ(1u, change.size());
    ASSERT_EQ(2u, state_->challenges.size());
    // ChangePin goes out with CLA 0x84.
    EXPECT_EQ(0x84, change[0].cla);
    // VerifyPin hashed all 20 characters.
    EXPECT_EQ(expected_block(state_->challenges[0], 16),
              decrypt_block(verify[0], sha1_key(text(old_pin)), 16));
    // ChangePin: key from the first 16, block of the new PIN, MAC over the second challenge.
    const bytes key = sha1_key(text(old_pin.substr(0, 16)));
    // "new-pin-9" has 9 characters: 2+9+1 = 12, rounded up to 16, so the data is 2+16+4 = 22
    // bytes.
    const size_t block_len = protected_block_size(new_pin.size());
    ASSERT_EQ(2 + block_len + 4, change[0].data.size());
    EXPECT_EQ(expected_block(text(new_pin), block_len), decrypt_block(change[0], key, block_len));
    EXPECT_EQ(expected_mac(key, state_->challenges[1], text(new_pin)),
              bytes(change[0].data.end() - 4, change[0].data.end()));
}

TEST_F(PinOps, NewPinLengthBound) {
    const std::string longest(109, 'n');
    EXPECT_EQ(0u, gm_change_pin(app_, 1, "12345678", longest.c_str(), nullptr));
    const auto change = tok_->commands(0x16);
    ASSERT_EQ(1u, change.size());
    EXPECT_EQ(2u + 112 + 4, change[0].data.size());
    tok_->clear();
    // 110 characters would need a 128-byte block, so it is refused with 0x0A000006. 5000
    // characters is refused the same way, and no command goes out for either.
    EXPECT_EQ(0x0A000006u, gm_change_pin(app_, 1, "12345678", std::string(110, 'n').c_str(), nullptr));
    EXPECT_EQ(0x0A000006u, gm_change_pin(app_, 1, "12345678", std::string(5000, 'n').c_str(), nullptr));
    EXPECT_TRUE(tok_->commands().empty()) << "refused before any command";
}

TEST_F(PinOps, UnblockPin) {
    const std::string admin = "admin-pin-87654321";  // 18 characters
    const std::string user = "fresh-user";
    ASSERT_EQ(0u, gm_unblock_pin(app_, admin.c_str(), user.c_str(), nullptr));
    const auto unblock = tok_->commands(0x1A);
    ASSERT_EQ(1u, unblock.size());
    EXPECT_EQ(0x84, unblock[0].cla);
    EXPECT_EQ(0, unblock[0].p1);
    // The key comes from the first 16 of the 18 administrator characters.
    const bytes key = sha1_key(text(admin.substr(0, 16)));
    const size_t block_len = protected_block_size(user.size());
    ASSERT_EQ(2 + block_len + 4, unblock[0].data.size());
    EXPECT_EQ(expected_block(text(user), block_len), decrypt_block(unblock[0], key, block_len));
    // The MAC uses challenges[0]: unblock takes one challenge, while ChangePin uses a second one
    // after its VerifyPin.
    EXPECT_EQ(expected_mac(key, state_->challenges[0], text(user)),
              bytes(unblock[0].data.end() - 4, unblock[0].data.end()));

    tok_->clear();
    // 64 characters give 2+64+1 = 67, so an 80-byte block, and are sent. 65 are refused, so after
    // the clear only one UnblockPin is counted.
    EXPECT_EQ(0u, gm_unblock_pin(app_, admin.c_str(), std::string(64, 'u').c_str(), nullptr));
    EXPECT_EQ(0x0A000006u, gm_unblock_pin(app_, admin.c_str(), std::string(65, 'u').c_str(), nullptr));
    EXPECT_EQ(1u, tok_->commands(0x1A).size()) << "a user PIN over 64 characters is not sent";
}

TEST_F(PinOps, RemoteUnblockSendsResponseUnchanged) {
    uint8_t response[20];
    for (int i = 0; i < 20; ++i)
        response[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(0u, gm_remote_unblock_pin(app_, response, nullptr));
    const auto cmds = tok_->commands(0x1A);
    ASSERT_EQ(1u, cmds.size());
    // p1 1 marks the remote unblock; the unblock with PINs uses p1 0.
    EXPECT_EQ(1, cmds[0].p1);
    bytes expected = {0x00, 0x11};
    expected.insert(expected.end(), response, response + 20);
    EXPECT_EQ(expected, cmds[0].data);
    EXPECT_EQ(0x0A000006u, gm_remote_unblock_pin(app_, nullptr, nullptr));
}

TEST_F(PinOps, StatusRuleOnPinCommands) {
    struct row {
        uint8_t ins;
        uint16_t sw;
        uint32_t status;
        uint32_t retries;
    };
    // 63Cx gives 0x0A000024 with x tries left, except 63C0, which gives 0x0A000025 and 0. 6983
    // gives 0x0A000025 and leaves retries at 99, and 6D00 gives 0x0A000001 with retries untouched.
    const row rows[] = {
        {0x18, 0x63C2, 0x0A000024, 2},  {0x18, 0x63C0, 0x0A000025, 0},  {0x18, 0x63C3, 0x0A000024, 3},
        {0x18, 0x6983, 0x0A000025, 99}, {0x18, 0x6D00, 0x0A000001, 99}, {0x16, 0x63C1, 0x0A000024, 1},
        {0x1A, 0x63C4, 0x0A000024, 4},  {0x1A, 0x6983, 0x0A000025, 99},
    };
    for (const row &r : rows) {
        auto st = state_;
        tok_->set_handler([st, r](const apdu &a) -> std::optional<reply> {
            // Only the PIN command itself (p1 0) gets the scripted status word; its challenges
            // still come from pin_token.
            if (a.ins == r.ins && a.p1 == 0)
                return sw_reply(r.sw);
            return pin_token(st, a);
        });
        uint32_t retries = 99;
        status_t got = 0;
        if (r.ins == 0x18)
            got = gm_verify_pin(app_, 1, "12345678", &retries);
        else if (r.ins == 0x16)
            got = gm_change_pin(app_, 1, "12345678", "87654321", &retries);
        else
            got = gm_unblock_pin(app_, "87654321", "12345678", &retries);
        EXPECT_EQ(r.status, got) << std::hex << int(r.ins) << " " << r.sw;
        EXPECT_EQ(r.retries, retries) << std::hex << int(r.ins) << " " << r.sw;
    }
}

TEST_F(PinOps, ArgumentChecks) {
    uint32_t max = 0, remaining = 0, def = 9;
    // PIN type 2 and a null PIN are refused with 0x0A000006 before anything is sent.
    EXPECT_EQ(0x0A000006u, gm_verify_pin(app_, 2, "1234", nullptr));
    EXPECT_EQ(0x0A000006u, gm_change_pin(app_, 2, "1234", "5678", nullptr));
    EXPECT_EQ(0x0A000006u, gm_get_pin_info(app_, 2, &max, &remaining, nullptr));
    EXPECT_EQ(0x0A000006u, gm_verify_pin(app_, 0, nullptr, nullptr));
    EXPECT_TRUE(tok_->commands().empty());
    auto *bogus = reinterpret_cast<application_handle *>(&max);
    // A pointer that is not an application handle gives 0x0A000005.
    EXPECT_EQ(0x0A000005u, gm_verify_pin(bogus, 0, "1234", nullptr));
    EXPECT_EQ(0x0A000005u, gm_unblock_pin(bogus, "1", "2", nullptr));
    EXPECT_EQ(0x0A000005u, gm_get_pin_info(bogus, 0, &max, &remaining, nullptr));
    // pin_token does not answer 0x14, so 6, 5 and 1 come from the scripted token. The request asks
    // for 3 bytes and carries the application ID.
    ASSERT_EQ(0u, gm_get_pin_info(app_, 0, &max, &remaining, &def));
    EXPECT_EQ(6u, max);
    EXPECT_EQ(5u, remaining);
    EXPECT_EQ(1u, def);
    const auto info = tok_->commands(0x14);
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(3u, info[0].le);
    EXPECT_EQ((bytes{0x00, 0x11}), info[0].data);
}

TEST_F(PinOps, ApplicationLifecycle) {
    uint8_t challenge[16] = {};
    ASSERT_EQ(0u, gm_get_challenge16(app_, challenge));
    EXPECT_EQ(0x0A000006u, gm_get_challenge16(app_, nullptr));
    ASSERT_EQ(0u, gm_mark_application(app_));
    EXPECT_TRUE(gm_application_valid(app_));
    ASSERT_EQ(0u, gm_close_application(app_));
    const auto close = tok_->commands(0x28);
    ASSERT_EQ(1u, close.size());
    EXPECT_EQ((bytes{0x00, 0x11}), close[0].data);
    // After closing, the handle counts as invalid. Close and get-challenge report 0x0A000005, but
    // mark reports 0x0A000001.
    EXPECT_FALSE(gm_application_valid(app_));
    EXPECT_EQ(0x0A000005u, gm_close_application(app_));
    EXPECT_EQ(0x0A000001u, gm_mark_application(app_));
    EXPECT_EQ(0x0A000005u, gm_get_challenge16(app_, challenge));
}

}  // namespace
}  // namespace r5::test
