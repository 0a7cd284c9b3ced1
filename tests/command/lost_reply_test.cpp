// Lost replies, against a scripted token that drops the replies a test
// names: which commands are sent again, what the operations report, how a
// lost PIN proof or PIN change is settled from the token's PIN
// information, and how keys whose import reply was lost are freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "command/command_set.h"
#include "command/commands.h"
#include "command/exchange.h"
#include "command/pin_protect.h"
#include "command_fixture.h"

namespace r5::test {
namespace {

constexpr uint32_t st_outcome_unknown = 0x0A000002;

// Every builder's command has a row in the resend table, once.
TEST(CommandSet, EveryCommandHasOneRule) {
    const uint8_t data[4] = {1, 2, 3, 4};
    const secret_bytes block(16, 1);
    const uint8_t response[20] = {};
    const key_ids ids{1, 2, 3};
    const gm_command all[] = {
        cmd_set_label("x", 1),
        cmd_get_dev_info(),
        cmd_read_oem_info(128),
        cmd_led_control(0),
        cmd_gen_random(0, 8),
        cmd_open_application(data, 4),
        cmd_close_application(1),
        cmd_get_pin_info(1, 1),
        cmd_verify_pin(1, 1, block),
        cmd_change_pin(1, 1, block, data),
        cmd_unblock_pin(1, block, data),
        cmd_remote_unblock_pin(1, response),
        cmd_get_app_extended_info(1),
        cmd_get_file_info(1, "f", 1),
        cmd_read_file(1, 0, 4, "f", 1),
        cmd_write_file(1, 0, "f", 1, data, 4),
        cmd_crypt_read_file(1, 2, 3, 0, 4, true),
        cmd_crypt_write_file(1, 2, 3, 0, data, 4, true),
        cmd_open_container(1, data, 4),
        cmd_set_session_key(1, 2, 3, data, 4),
        cmd_set_session_key_from_file(1, 2, 3),
        cmd_destroy_session_key(1, 2, 3),
        cmd_digest_init(2),
        cmd_digest_update(data, 4),
        cmd_digest_file_update(1, 0, 4),
        cmd_digest_final(),
        cmd_cipher_init(true, ids, nullptr, 0, 1, 0),
        cmd_cipher_init(false, ids, nullptr, 0, 1, 0),
        cmd_cipher_update(true, ids, data, 4),
        cmd_cipher_update(false, ids, data, 4),
        cmd_cipher_final(true, ids, data, 4),
        cmd_cipher_final(false, ids, data, 4),
    };
    size_t count = 0;
    const command_rule *rules = command_rules(&count);
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i)
        EXPECT_TRUE(names.insert(rules[i].name).second) << rules[i].name << " twice";
    std::set<std::string> built;
    for (const gm_command &c : all) {
        EXPECT_EQ(1u, names.count(c.name)) << c.name << " has no rule";
        built.insert(c.name);
    }
    EXPECT_EQ(names, built) << "a rule for a command nobody builds";
    // The commands that change the token in a way a second run would repeat.
    for (const char *name : {"SetSessionKey", "SetSessionKeyFromFile", "VerifyPin", "ChangePin", "UnblockPin",
                             "RemoteUnblockPin", "DigestUpdate", "EncryptUpdate", "DecryptFinal"})
        EXPECT_EQ(resend_rule::once, resend_rule_of(name)) << name;
    EXPECT_EQ(resend_rule::once, resend_rule_of("NoSuchCommand"));
}

class LostReply : public command_test {
protected:
    void SetUp() override {
        command_test::SetUp();
        tok_ = &add_token();
        dev_ = open_device();
        ASSERT_NE(nullptr, dev_);
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
        set_device_timeouts(200);
        tok_->clear();
        recorded_pauses().clear();
    }

    // Drops the replies of the commands with instruction ins (all of them,
    // or the first n).
    void drop(uint8_t ins, int n = 1000) {
        auto left = std::make_shared<std::atomic<int>>(n);
        tok_->set_handler([ins, left](const apdu &a) -> std::optional<reply> {
            if (a.ins == ins && left->fetch_sub(1) > 0)
                return reply{{}, true};
            return std::nullopt;
        });
    }

    int retry_pauses() const {
        int n = 0;
        for (uint32_t ms : recorded_pauses())
            n += ms == exchange_retry_pause_ms ? 1 : 0;
        return n;
    }

    gm_sc_key *key_from_file() {
        gm_sc_key *key = nullptr;
        EXPECT_EQ(0u, gm_import_session_key_from_file(app_, 1, &key));
        return key;
    }

    script_token *tok_ = nullptr;
    device_handle *dev_ = nullptr;
    application_handle *app_ = nullptr;
};

// A command that may not run twice is sent once; a lost reply ends its
// operation with "outcome unknown" at once. A repeatable one is sent up to
// three times; a write whose piece got no answer says its outcome is
// unknown too, since the piece may have been stored.
TEST_F(LostReply, OnlyRepeatableCommandsAreSentAgain) {
    struct row {
        const char *what;
        uint8_t ins;
        size_t sends;
        uint32_t status;
    };
    const row rows[] = {
        {"digest update", 0xB8, 1, st_outcome_unknown}, {"encrypt update", 0xA8, 1, st_outcome_unknown},
        {"key import", 0x12, 1, st_outcome_unknown},    {"file read", 0x38, 3, 0x0A000001},
        {"file write", 0x3A, 3, st_outcome_unknown},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        gm_sc_key *key = r.ins == 0xA8 ? key_from_file() : nullptr;
        gm_sc_digest *digest = nullptr;
        if (r.ins == 0xB8) {
            ASSERT_EQ(0u, gm_digest_init(dev_, &digest));
        }
        if (key != nullptr) {
            BlockCipherParam param{};
            ASSERT_EQ(0u, gm_encrypt_init(key, param));
        }
        tok_->clear();
        recorded_pauses().clear();
        drop(r.ins);
        bytes data(64, 7), out(64);
        uint32_t size = 64;
        status_t st = 0;
        switch (r.ins) {
        case 0xB8: st = gm_digest_update(digest, data.data(), 64); break;
        case 0xA8: st = gm_encrypt(key, data.data(), 64, out.data(), &size); break;
        case 0x12: st = gm_import_session_key_from_file(app_, 1, &key); break;
        case 0x38: st = gm_read_file(app_, "R5_UserStorage", 0, 64, out.data(), &size); break;
        default: st = gm_write_file(app_, "R5_UserStorage", 0, data.data(), 64); break;
        }
        EXPECT_EQ(r.status, st);
        EXPECT_EQ(r.sends, tok_->commands(r.ins).size());
        EXPECT_EQ(static_cast<int>(r.sends) - 1, retry_pauses());
        tok_->set_handler(nullptr);
        if (digest != nullptr)
            gm_close_handle(gm_as_handle(digest));
        if (key != nullptr && r.ins == 0xA8) {
            EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
        }
    }
}

// A lost VerifyPin reply: the token's PIN information shows whether the
// proof failed (a try gone); if not, the PIN is proved again with a fresh
// challenge, never with the spent proof.
TEST_F(LostReply, VerifyIsProvedAgainWithAFreshChallenge) {
    struct row {
        uint8_t left_after;  // tries the token reports after the lost proof
        uint32_t status;
        size_t proofs;
        uint32_t retries;
    };
    const row rows[] = {{6, 0, 2, 99}, {5, 0x0A000024, 1, 5}, {0, 0x0A000025, 1, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.left_after));
        auto proofs = std::make_shared<std::atomic<int>>(0);
        auto randoms = std::make_shared<std::atomic<int>>(0);
        const uint8_t left = r.left_after;
        tok_->set_handler([proofs, randoms, left](const apdu &a) -> std::optional<reply> {
            if (a.ins == 0x50)
                return ok_reply(bytes(8, static_cast<uint8_t>(0x40 + randoms->fetch_add(1))));
            if (a.ins == 0x18 && proofs->fetch_add(1) == 0)
                return reply{{}, true};
            if (a.ins == 0x14)
                return ok_reply({6, left, 0});
            return std::nullopt;
        });
        tok_->clear();
        uint32_t retries = 99;
        EXPECT_EQ(r.status, gm_verify_pin(app_, 1, "12345678", &retries));
        EXPECT_EQ(r.retries, retries);
        const auto verify = tok_->commands(0x18);
        ASSERT_EQ(r.proofs, verify.size());
        EXPECT_EQ(r.proofs, tok_->commands(0x50).size()) << "a challenge for each proof";
        if (r.proofs == 2) {
            EXPECT_NE(verify[0].data, verify[1].data) << "the spent proof is not sent again";
        }
    }
}

struct pin_info {
    uint8_t max, left, is_default;
};

// What a lost reply to a PIN change or unblock gives, from the PIN
// information the token reports before and after it.
struct settle_row {
    const char *what;
    uint8_t ins;  // 0x16 ChangePin (user PIN), 0x1A UnblockPin
    pin_info admin_before, admin_after;
    pin_info user_before, user_after;
    uint32_t status;
    uint32_t retries;  // 99: untouched
};

class PinSettle : public LostReply, public ::testing::WithParamInterface<settle_row> {};

void PrintTo(const settle_row &r, std::ostream *os) { *os << r.what; }

TEST_P(PinSettle, CallerIsToldWhatTheTokenCanTell) {
    const settle_row r = GetParam();
    auto sent = std::make_shared<std::atomic<bool>>(false);
    tok_->set_handler([r, sent](const apdu &a) -> std::optional<reply> {
        if (a.ins == r.ins) {
            *sent = true;
            return reply{{}, true};
        }
        if (a.ins == 0x14) {
            const pin_info &i =
                a.p2 == 0 ? (*sent ? r.admin_after : r.admin_before) : (*sent ? r.user_after : r.user_before);
            return ok_reply({i.max, i.left, i.is_default});
        }
        return std::nullopt;
    });
    uint32_t retries = 99;
    status_t st = r.ins == 0x16 ? gm_change_pin(app_, 1, "12345678", "87654321", &retries)
                                : gm_unblock_pin(app_, "87654321", "12345678", &retries);
    EXPECT_EQ(r.status, st);
    EXPECT_EQ(r.retries, retries);
    EXPECT_EQ(1u, tok_->commands(r.ins).size()) << "never sent again";
    EXPECT_TRUE(tok_->commands(0x18).size() <= 1u) << "no second proof of the old PIN";
}

constexpr pin_info full_default{6, 6, 1}, full_changed{6, 6, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, PinSettle,
    ::testing::Values(
        settle_row{"change: default flag gone, took effect", 0x16, {}, {}, full_default, full_changed, 0, 99},
        settle_row{
            "change: still default, did not", 0x16, {}, {}, full_default, full_default, 0x0A000001, 99},
        settle_row{"change: cannot tell", 0x16, {}, {}, full_changed, full_changed, st_outcome_unknown, 99},
        settle_row{"change: refused, a try gone", 0x16, {}, {}, full_default, {6, 5, 1}, 0x0A000024, 5},
        settle_row{"change: refused, locked", 0x16, {}, {}, full_changed, {6, 0, 0}, 0x0A000025, 0},
        settle_row{"unblock: user tries back", 0x1A, {6, 6, 0}, {6, 6, 0}, {6, 0, 0}, {6, 6, 0}, 0, 99},
        settle_row{
            "unblock: default flag gone", 0x1A, {6, 6, 0}, {6, 6, 0}, full_default, full_changed, 0, 99},
        settle_row{"unblock: refused", 0x1A, {6, 6, 0}, {6, 5, 0}, {6, 0, 0}, {6, 0, 0}, 0x0A000024, 5},
        settle_row{"unblock: did not", 0x1A, {6, 6, 0}, {6, 6, 0}, {6, 2, 0}, {6, 2, 0}, 0x0A000001, 99},
        settle_row{"unblock: administrator locked",
                   0x1A,
                   {6, 0, 0},
                   {6, 0, 0},
                   {6, 2, 0},
                   {6, 2, 0},
                   0x0A000025,
                   99},
        settle_row{"unblock: cannot tell",
                   0x1A,
                   {6, 6, 0},
                   {6, 6, 0},
                   full_changed,
                   full_changed,
                   st_outcome_unknown,
                   99}),
    [](const auto &case_info) { return "row" + std::to_string(case_info.index); });

// The reply to a key import lost: without a PIN verified through the
// application, it is closed and opened again at once (the token frees its
// keys); with one, nothing is closed. A full key store with nothing of the
// host's to evict is handled the same way, with one more try.
TEST_F(LostReply, KeysOfLostImportsAreFreedWhenThatCostsNothing) {
    struct row {
        const char *what;
        bool verified;
        bool no_room;  // the import answers 6A84 once, else its reply is lost
        uint32_t status;
        size_t closes;
        size_t imports;
    };
    const row rows[] = {
        {"lost, not verified", false, false, st_outcome_unknown, 1, 1},
        {"lost, verified", true, false, st_outcome_unknown, 0, 1},
        {"full, not verified", false, true, 0, 1, 2},
        {"full, verified", true, true, 0x0A000030, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.verified) {
            ASSERT_EQ(0u, gm_verify_pin(app_, 1, "12345678", nullptr));
        }
        auto first = std::make_shared<std::atomic<bool>>(true);
        const bool no_room = r.no_room;
        tok_->set_handler([first, no_room](const apdu &a) -> std::optional<reply> {
            if (a.ins == 0x12 && first->exchange(false))
                return no_room ? sw_reply(0x6A84) : reply{{}, true};
            return std::nullopt;
        });
        tok_->clear();
        gm_sc_key *key = nullptr;
        EXPECT_EQ(r.status, gm_import_session_key_from_file(app_, 1, &key));
        EXPECT_EQ(r.imports, tok_->commands(0x12).size());
        const auto closes = tok_->commands(0x28);
        EXPECT_EQ(r.closes, closes.size());
        if (r.closes > 0) {
            EXPECT_EQ((bytes{0x00, 0x11}), closes[0].data) << "the application the key was imported into";
            EXPECT_EQ(1u, tok_->commands(0x26).size()) << "and opened again";
        }
        if (key != nullptr) {
            EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
        }
        // The application handle works on, with its verification gone when
        // it was closed.
        tok_->set_handler(nullptr);
        EXPECT_TRUE(gm_application_valid(app_));
        ASSERT_EQ(0u, gm_close_application(app_));
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
    }
}

// A resent DestroySessionKey that finds the key gone: the first run
// destroyed it, and the handle is released.
TEST_F(LostReply, DestroyThatFindsTheKeyGoneAfterAResendIsDone) {
    gm_sc_key *key = key_from_file();
    ASSERT_NE(nullptr, key);
    auto runs = std::make_shared<std::atomic<int>>(0);
    tok_->set_handler([runs](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xC4)
            return runs->fetch_add(1) == 0 ? reply{{}, true} : sw_reply(0x6A88);
        return std::nullopt;
    });
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
    EXPECT_EQ(2u, tok_->commands(0xC4).size());
    EXPECT_EQ(0x0A000005u, gm_close_handle(gm_as_handle(key))) << "released";
    // Without a resend, "not found" is the token's answer and is reported.
    gm_sc_key *other = key_from_file();
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        return a.ins == 0xC4 ? std::optional<reply>(sw_reply(0x6A88)) : std::nullopt;
    });
    EXPECT_EQ(0x0A00002Eu, gm_close_handle(gm_as_handle(other)));
}

}  // namespace
}  // namespace r5::test
