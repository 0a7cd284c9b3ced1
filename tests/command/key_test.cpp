// Session keys: import with its data layout, reuse of the session
// application and container, eviction on a full key store, import from the
// key file, and release.
#include <gtest/gtest.h>

#include <atomic>

#include "command/handles.h"
#include "command_fixture.h"

namespace r5::test {
namespace {

// The fixture opens one token and device, then fills key_ with the 24 bytes 0xA0 to 0xB7.
class KeyOps : public command_test {
protected:
    void SetUp() override {
        command_test::SetUp();
        tok_ = &add_token();
        dev_ = open_device();
        ASSERT_NE(nullptr, dev_);
        tok_->clear();
        for (int i = 0; i < 24; ++i)
            key_[i] = static_cast<uint8_t>(0xA0 + i);
    }

    script_token *tok_ = nullptr;
    device_handle *dev_ = nullptr;
    uint8_t key_[24];
};

// The name the session application and container are opened with, compared against the data of the
// open commands.
const bytes session_name = {0xD2, 0xB6, 0xC5, 0xC5, 0xE7, 0xA3, 0xB9, 0xE3};

// The first import sends open application (0x26) with session_name, open container (0x42) with
// 0x0022 and the name, and set key (0x12) with P1 0. The key data is 0x0022, 0x0005, 0x80000241,
// then the 24 key bytes, zero-padded to 40. A second import reuses the application and container
// and sends only 0x12. Closing first sends 0xC4 with identifiers 0x0022, 0x0005 and 0x0100.
// Closing it again gives 0x0A000005.
TEST_F(KeyOps, ImportOpensSessionApplicationAndContainerOnce) {
    gm_sc_key *first = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &first));
    ASSERT_NE(nullptr, first);
    const auto cmds = tok_->commands();
    ASSERT_EQ(3u, cmds.size());
    EXPECT_EQ(0x26, cmds[0].ins);
    EXPECT_EQ(session_name, cmds[0].data);
    EXPECT_EQ(0x42, cmds[1].ins);
    bytes container = {0x00, 0x22};
    container.insert(container.end(), session_name.begin(), session_name.end());
    EXPECT_EQ(container, cmds[1].data);
    EXPECT_EQ(0x12, cmds[2].ins);
    EXPECT_EQ(0, cmds[2].p1);
    bytes expected = {0x00, 0x22, 0x00, 0x05, 0x80, 0x00, 0x02, 0x41};
    expected.insert(expected.end(), key_, key_ + 24);
    expected.resize(40, 0);
    EXPECT_EQ(expected, cmds[2].data);

    tok_->clear();
    gm_sc_key *second = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &second));
    EXPECT_NE(first, second);
    const auto again = tok_->commands();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(0x12, again[0].ins);

    tok_->clear();
    ASSERT_EQ(0u, gm_close_handle(gm_as_handle(first)));
    const auto destroy = tok_->commands(0xC4);
    ASSERT_EQ(1u, destroy.size());
    EXPECT_EQ((bytes{0x00, 0x22, 0x00, 0x05, 0x01, 0x00}), destroy[0].data);
    EXPECT_EQ(0x0A000005u, gm_close_handle(gm_as_handle(first)));
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(second)));
}

// Only the third import's first 0x12 is answered 0x6A84. The layer then destroys the first key
// (0xC4) and resends 0x12, which succeeds. The evicted handle is released, so closing first gives
// 0x0A000005.
TEST_F(KeyOps, FullKeyStoreEvictsTheFirstKeyOnce) {
    gm_sc_key *first = nullptr;
    gm_sc_key *kept = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &first));
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &kept));
    auto full = std::make_shared<std::atomic<int>>(1);
    tok_->set_handler([full](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x12 && full->fetch_sub(1) > 0)
            return sw_reply(0x6A84);
        return std::nullopt;
    });
    tok_->clear();
    gm_sc_key *third = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &third));
    const auto cmds = tok_->commands();
    ASSERT_EQ(3u, cmds.size());
    EXPECT_EQ(0x12, cmds[0].ins);
    EXPECT_EQ(0xC4, cmds[1].ins);
    EXPECT_EQ((bytes{0x00, 0x22, 0x00, 0x05, 0x01, 0x00}), cmds[1].data) << "the first key (ID 0100) goes";
    EXPECT_EQ(0x12, cmds[2].ins);
    // Two handles remain (the new one may reuse the evicted one's address).
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(kept)));
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(third)));
    EXPECT_EQ(0x0A000005u, gm_close_handle(gm_as_handle(first)));
    EXPECT_EQ(0x0A000005u, gm_close_handle(gm_as_handle(third)));
}

// When every 0x12 gets 0x6A84, the layer evicts once and resends once. After that the import fails
// with 0x0A000030, creates no handle, and has sent exactly two 0x12 commands.
TEST_F(KeyOps, FullKeyStoreRetriesOnlyOnce) {
    gm_sc_key *first = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &first));
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x12)
            return sw_reply(0x6A84);
        return std::nullopt;
    });
    tok_->clear();
    gm_sc_key *second = nullptr;
    EXPECT_EQ(0x0A000030u, gm_import_session_key(dev_, key_, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(2u, tok_->commands(0x12).size());
}

// Status 0x6A80 gives 0x0A000006 with no handle and no 0xC4. A pointer that is not a device handle
// gives 0x0A000005, and a null key gives 0x0A000006.
TEST_F(KeyOps, OtherFailuresCreateNoHandle) {
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x12)
            return sw_reply(0x6A80);
        return std::nullopt;
    });
    gm_sc_key *key = nullptr;
    EXPECT_EQ(0x0A000006u, gm_import_session_key(dev_, key_, &key));
    EXPECT_EQ(nullptr, key);
    EXPECT_TRUE(tok_->commands(0xC4).empty());
    EXPECT_EQ(0x0A000005u, gm_import_session_key(reinterpret_cast<device_handle *>(key_), key_, &key));
    EXPECT_EQ(0x0A000006u, gm_import_session_key(dev_, nullptr, &key));
}

// Algorithms 0x12345 and 0x403 are refused before any command. Each row maps an API algorithm to
// the token's value, with 0x401 and 0x110 passing through unchanged. Each import sends 0x12 with
// P1 1 and data made of 0x0011, 0x0005, the value big-endian, the 4-byte length 6 and the name
// R5_KEY. Across all nine imports the container is opened once and no application is opened.
TEST_F(KeyOps, ImportFromKeyFile) {
    application_handle *app = open_app(dev_);
    ASSERT_NE(nullptr, app);
    tok_->clear();
    gm_sc_key *key = nullptr;
    EXPECT_EQ(0x0A000006u, gm_import_session_key_from_file(app, 0x12345, &key));
    EXPECT_EQ(0x0A000006u, gm_import_session_key_from_file(app, 0x403, &key));
    EXPECT_TRUE(tok_->commands().empty()) << "refused before any command";

    struct row {
        uint32_t api;
        uint32_t token;
    };
    const row rows[] = {{1, 0x80000241},       {0x2002, 0x80000242}, {0x801, 0x80000211},
                        {0x1002, 0x80000222},  {0x4001, 0x80000111}, {0x8002, 0x80000122},
                        {0x10001, 0x80000141}, {0x401, 0x401},       {0x110, 0x110}};
    size_t done = 0;
    for (const row &r : rows) {
        EXPECT_EQ(r.token, gm_map_algorithm(r.api)) << std::hex << r.api;
        ASSERT_EQ(0u, gm_import_session_key_from_file(app, r.api, &key)) << std::hex << r.api;
        const auto all = tok_->commands(0x12);
        // The record is not cleared inside the loop, so each row must add exactly one 0x12.
        ASSERT_EQ(++done, all.size());
        const std::vector<apdu> cmds = {all.back()};
        EXPECT_EQ(1, cmds[0].p1);
        bytes expected = {0x00,
                          0x11,
                          0x00,
                          0x05,
                          static_cast<uint8_t>(r.token >> 24),
                          static_cast<uint8_t>(r.token >> 16),
                          static_cast<uint8_t>(r.token >> 8),
                          static_cast<uint8_t>(r.token),
                          0x00,
                          0x00,
                          0x00,
                          0x06};
        const bytes name = text("R5_KEY");
        expected.insert(expected.end(), name.begin(), name.end());
        EXPECT_EQ(expected, cmds[0].data);
        EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
    }
    EXPECT_EQ(1u, tok_->commands(0x42).size()) << "container opened once in this application";
    EXPECT_TRUE(tok_->commands(0x26).empty()) << "keys from the file live in the given application";
}

// Destroy answered 0x6A8C gives 0x0A00001B and keeps the handle, so the second close succeeds. A
// null handle gives 0x0A000005.
TEST_F(KeyOps, FailedDestroyKeepsTheHandle) {
    gm_sc_key *key = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &key));
    auto fail = std::make_shared<std::atomic<bool>>(true);
    tok_->set_handler([fail](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xC4 && fail->load())
            return sw_reply(0x6A8C);
        return std::nullopt;
    });
    EXPECT_EQ(0x0A00001Bu, gm_close_handle(gm_as_handle(key)));
    fail->store(false);
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
    EXPECT_EQ(0x0A000005u, gm_close_handle(nullptr));
}

// Closing the application drops its keys without sending 0xC4. The key handle is then refused both
// by close and by crypt read, with 0x0A000005.
TEST_F(KeyOps, ClosingTheApplicationDiscardsItsKeys) {
    application_handle *app = open_app(dev_);
    ASSERT_NE(nullptr, app);
    gm_sc_key *key = nullptr;
    ASSERT_EQ(0u, gm_import_session_key_from_file(app, 1, &key));
    tok_->clear();
    ASSERT_EQ(0u, gm_close_application(app));
    EXPECT_TRUE(tok_->commands(0xC4).empty()) << "no DestroySessionKey for discarded keys";
    EXPECT_EQ(0x0A000005u, gm_close_handle(gm_as_handle(key)));
    uint8_t out[16];
    uint32_t size = 16;
    EXPECT_EQ(0x0A000005u, gm_crypt_read_file(key, 0, 16, out, &size));
}

TEST_F(KeyOps, OtherKeyListIsReleasedWhateverTheTokenSays) {
    gm_sc_key *key = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev_, key_, &key));
    // No operation fills a container's second key list; place one there.
    const key_location loc = find_key(gm_as_handle(key));
    ASSERT_NE(nullptr, loc.container);
    // A key of the other-key type, given identifier 0x0777, is appended to the container's second
    // list.
    auto *other = new gm_sc_key(handle_type_other_key);
    other->key_id = 0x0777;
    loc.container->other_keys.append(static_cast<gm_handle *>(other));
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xC4)
            return sw_reply(0x6A8C);
        return std::nullopt;
    });
    tok_->clear();
    // Although its 0xC4 gets 0x6A8C, closing it returns 0 and releases it, unlike a session key.
    // The destroy data uses 0x0022, 0x0005 and 0x0777.
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(other)));
    const auto destroy = tok_->commands(0xC4);
    ASSERT_EQ(1u, destroy.size());
    EXPECT_EQ((bytes{0x00, 0x22, 0x00, 0x05, 0x07, 0x77}), destroy[0].data);
    EXPECT_EQ(0x0A000005u, gm_close_handle(gm_as_handle(other)));
    // A key marked destroyed is released without a command.
    key->destroyed = 1;
    tok_->clear();
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
    EXPECT_TRUE(tok_->commands().empty());
}

}  // namespace
}  // namespace r5::test
