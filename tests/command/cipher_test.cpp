// Digests and the buffering of whole-buffer encryption and decryption into
// Update and Final commands.
#include <gtest/gtest.h>

#include <cstring>

#include "command/exchange.h"
#include "command_fixture.h"

namespace r5::test {
namespace {

// Data bytes an Update or Final carries after the three identifiers.
size_t payload(const apdu &a) { return a.data.size() >= 6 ? a.data.size() - 6 : 0; }

// Each test opens the device and application with a chosen buffer size. key_for imports a session
// key, starts encryption or decryption, then clears the token's command log so only the operation
// under test is seen.
class CipherOps : public command_test {
protected:
    void SetUp() override {
        command_test::SetUp();
        tok_ = &add_token();
    }

    void open(uint16_t buffer_size = 1056) {
        tok_->set_buffer_size(buffer_size);
        dev_ = open_device();
        ASSERT_NE(nullptr, dev_);
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
    }

    gm_sc_key *key_for(uint32_t api_alg, uint32_t padding, bool encrypt) {
        gm_sc_key *key = nullptr;
        EXPECT_EQ(0u, gm_import_session_key_from_file(app_, api_alg, &key));
        BlockCipherParam p{};
        p.PaddingType = padding;
        // Mapped ids whose low four bits are 2 get an IV one block long, because init refuses
        // other IV lengths, as InitChecks shows with 8 and 33.
        if ((gm_map_algorithm(api_alg) & 0x0F) == 2) {
            p.IVLen = gm_block_size(gm_map_algorithm(api_alg));
        }
        EXPECT_EQ(0u, encrypt ? gm_encrypt_init(key, p) : gm_decrypt_init(key, p));
        tok_->clear();
        return key;
    }

    script_token *tok_ = nullptr;
    device_handle *dev_ = nullptr;
    application_handle *app_ = nullptr;
};

// 3000 bytes with padding need 3008 (188 blocks of 16). The updates carry 1024 + 1024 + 944 = 2992
// bytes, and the 8-byte tail goes in the single Final. The update replies fill the first 2992
// output bytes, and the 16-byte Final reply fills bytes 2992 to 3007.
TEST_F(CipherOps, EncryptChunksWithPadding) {
    open();
    gm_sc_key *key = key_for(0x401, 1, true);  // SM4 ECB, block 16
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xAA)  // the token pads the last 8 bytes to a block
            return ok_reply(bytes(16, 0xF0));
        return std::nullopt;
    });
    bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 3);
    uint32_t size = 0;
    ASSERT_EQ(0u, gm_encrypt(key, data.data(), 3000, nullptr, &size));
    EXPECT_EQ(3008u, size);
    // The query passes a null output, gets only the size and sends no command.
    EXPECT_TRUE(tok_->commands().empty()) << "a size query sends nothing";

    bytes out(3008, 0);
    size = 3008;
    ASSERT_EQ(0u, gm_encrypt(key, data.data(), 3000, out.data(), &size));
    EXPECT_EQ(3008u, size);
    const auto updates = tok_->commands(0xA8);
    ASSERT_EQ(3u, updates.size());
    EXPECT_EQ(1024u, payload(updates[0]));
    EXPECT_EQ(1024u, payload(updates[1]));
    EXPECT_EQ(944u, payload(updates[2]));
    const auto finals = tok_->commands(0xAA);
    ASSERT_EQ(1u, finals.size());
    EXPECT_EQ(8u, payload(finals[0]));
    EXPECT_EQ(bytes(data.end() - 8, data.end()), bytes(finals[0].data.begin() + 6, finals[0].data.end()));
    EXPECT_EQ(bytes(data.begin(), data.begin() + 2992), bytes(out.begin(), out.begin() + 2992));
    EXPECT_EQ(0xF0, out[3007]);
}

TEST_F(CipherOps, EncryptSizesAndRefusals) {
    open();
    // With an 8-byte block and padding, 16 bytes need 24, a whole extra block, while 15 need 16.
    gm_sc_key *tdes = key_for(1, 1, true);  // block 8, padded
    uint32_t size = 0;
    ASSERT_EQ(0u, gm_encrypt(tdes, bytes(16).data(), 16, nullptr, &size));
    EXPECT_EQ(24u, size);
    ASSERT_EQ(0u, gm_encrypt(tdes, bytes(15).data(), 15, nullptr, &size));
    EXPECT_EQ(16u, size);

    gm_sc_key *ecb = key_for(1, 0, true);  // block 8, no padding
    size = 100;
    bytes out(100);
    // Without padding, 10 bytes are not a whole number of blocks. The next call has room for 4 of
    // 16 bytes, and the needed 16 is written back. Neither refusal sends a command, and a null key
    // gets its own code.
    EXPECT_EQ(0x0A000006u, gm_encrypt(ecb, bytes(10).data(), 10, out.data(), &size));
    size = 4;
    EXPECT_EQ(0x0A000020u, gm_encrypt(ecb, bytes(16).data(), 16, out.data(), &size));
    EXPECT_EQ(16u, size) << "the needed size is reported";
    EXPECT_TRUE(tok_->commands().empty());
    EXPECT_EQ(0x0A000005u, gm_encrypt(nullptr, out.data(), 8, out.data(), &size));
}

TEST_F(CipherOps, UpdatesStayWithinTheReplyLimit) {
    // A 2048-byte buffer raises the command chunk to 1979, yet each Update still carries at most
    // 1024 data bytes.
    open(2048);  // max chunk above 1024
    ASSERT_EQ(1979u, gm_command_chunk_size(dev_));
    gm_sc_key *key = key_for(0x4001, 1, true);  // AES-128 ECB
    bytes data(3000, 1), out(3008);
    uint32_t size = 3008;
    ASSERT_EQ(0u, gm_encrypt(key, data.data(), 3000, out.data(), &size));
    for (const apdu &a : tok_->commands(0xA8))
        EXPECT_LE(payload(a), 1024u);
}

// An Update reply of 1025 bytes is longer than the most the test expects back for one Update,
// 1024, so it is refused before any output is written.
TEST_F(CipherOps, ReplyThatDoesNotFitFails) {
    open();
    gm_sc_key *key = key_for(0x401, 1, true);
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xA8)
            return ok_reply(bytes(1025, 0));
        return std::nullopt;
    });
    bytes data(2048, 1), out(4096, 0xEE);
    uint32_t size = 4096;
    const status_t st = gm_encrypt(key, data.data(), 2048, out.data(), &size);
    EXPECT_NE(0u, st);
    EXPECT_EQ(status_bad_reply_length, st);
    EXPECT_EQ(0xEE, out[0]);

    // Replies that fit one by one but exceed the output in total.
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xA8 || a.ins == 0xAA)
            return ok_reply(bytes(1000, 0));
        return std::nullopt;
    });
    // Each 1000-byte reply fits its own chunk, but together they pass the 2064-byte capacity (2048
    // bytes padded), so the call fails and out[0] stays 0xEE.
    size = 2064;
    EXPECT_EQ(0x0A000020u, gm_encrypt(key, data.data(), 2048, out.data(), &size));
    EXPECT_EQ(0xEE, out[0]);
}

// With padding, the last 16-byte block is held back for the Final and only the first goes in an
// Update.
TEST_F(CipherOps, DecryptKeepsLastBlockForFinal) {
    open();
    gm_sc_key *key = key_for(0x401, 1, false);
    bytes data(32, 7), out(32, 0);
    uint32_t size = 32;
    ASSERT_EQ(0u, gm_decrypt(key, data.data(), 32, out.data(), &size));
    const auto updates = tok_->commands(0xB0);
    const auto finals = tok_->commands(0xB2);
    ASSERT_EQ(1u, updates.size());
    ASSERT_EQ(1u, finals.size());
    EXPECT_EQ(16u, payload(updates[0]));
    EXPECT_EQ(16u, payload(finals[0]));
    EXPECT_EQ(32u, size);
}

// Without padding, nothing is held back: 2064 = 1024 + 1024 + 16 go in the Updates, and the Final
// is sent empty.
TEST_F(CipherOps, DecryptChunksWithoutPadding) {
    open();
    gm_sc_key *key = key_for(0x401, 0, false);
    bytes data(2064, 7), out(2064, 0);
    uint32_t size = 2064;
    ASSERT_EQ(0u, gm_decrypt(key, data.data(), 2064, out.data(), &size));
    const auto updates = tok_->commands(0xB0);
    ASSERT_EQ(3u, updates.size());
    EXPECT_EQ(1024u, payload(updates[0]));
    EXPECT_EQ(1024u, payload(updates[1]));
    EXPECT_EQ(16u, payload(updates[2]));
    EXPECT_EQ(0u, payload(tok_->commands(0xB2)[0]));
}

// The size query answers 15 without checking the length, but decrypting 15 bytes with an 8-byte
// block is refused. A 16-byte input with room for 8 reports 16. None of these sends a command.
TEST_F(CipherOps, DecryptSizesAndRefusals) {
    open();
    gm_sc_key *key = key_for(1, 1, false);
    uint32_t size = 0;
    ASSERT_EQ(0u, gm_decrypt(key, bytes(15).data(), 15, nullptr, &size));
    EXPECT_EQ(15u, size);
    bytes out(64, 0xEE);
    size = 64;
    EXPECT_EQ(0x0A000010u, gm_decrypt(key, bytes(15).data(), 15, out.data(), &size));
    size = 8;
    EXPECT_EQ(0x0A000020u, gm_decrypt(key, bytes(16).data(), 16, out.data(), &size));
    EXPECT_EQ(16u, size);
    EXPECT_TRUE(tok_->commands().empty());

    // A plain-text reply larger than the caller's buffer is refused.
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0xB2)
            return ok_reply(bytes(40, 0));
        return std::nullopt;
    });
    size = 16;
    EXPECT_EQ(status_bad_reply_length, gm_decrypt(key, bytes(16).data(), 16, out.data(), &size));
    EXPECT_EQ(0xEE, out[0]);
}

TEST_F(CipherOps, InitChecks) {
    open();
    gm_sc_key *key = nullptr;
    ASSERT_EQ(0u, gm_import_session_key_from_file(app_, 0x402, &key));  // SM4 CBC
    tok_->clear();
    BlockCipherParam p{};
    p.IVLen = 8;
    // IV lengths 8 and 33 are refused for this 16-byte-block key before any command is sent.
    EXPECT_EQ(0x0A000006u, gm_encrypt_init(key, p));
    p.IVLen = 33;
    EXPECT_EQ(0x0A000006u, gm_decrypt_init(key, p));
    EXPECT_TRUE(tok_->commands().empty());
    p.IVLen = 16;
    for (int i = 0; i < 16; ++i)
        p.IV[i] = static_cast<uint8_t>(i);
    p.PaddingType = 1;
    p.FeedBitLen = 8;
    ASSERT_EQ(0u, gm_encrypt_init(key, p));
    const auto init = tok_->commands(0xA4);
    ASSERT_EQ(1u, init.size());
    // Fixed header bytes, then the 16 IV bytes, then the padding type 1 and feedback length 8 set
    // above, each as a 4-byte big-endian value.
    bytes expected = {0x00, 0x11, 0x00, 0x05, 0x01, 0x00, 0x00, 0x10};
    expected.insert(expected.end(), p.IV, p.IV + 16);
    expected.insert(expected.end(), {0, 0, 0, 1, 0, 0, 0, 8});
    EXPECT_EQ(expected, init[0].data);
    EXPECT_EQ(0x0A000005u, gm_encrypt_init(nullptr, p));
}

// Init sends one command with p2 2 and no data. A size query on Final reports 20 without sending
// the Final command. 2500 bytes are split 1024, 1024, 452, and these Update commands carry no
// identifier bytes.
TEST_F(CipherOps, Digests) {
    open();
    gm_sc_digest *digest = nullptr;
    ASSERT_EQ(0u, gm_digest_init(dev_, &digest));
    const auto init = tok_->commands(0xB4);
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ(2, init.back().p2);
    EXPECT_TRUE(init.back().data.empty());
    uint32_t size = 0;
    ASSERT_EQ(0u, gm_digest_final(digest, nullptr, &size));
    EXPECT_EQ(20u, size);
    EXPECT_TRUE(tok_->commands(0xBA).empty());

    bytes data(2500, 9);
    tok_->clear();
    ASSERT_EQ(0u, gm_digest_update(digest, data.data(), 2500));
    const auto updates = tok_->commands(0xB8);
    ASSERT_EQ(3u, updates.size());
    EXPECT_EQ(452u, updates[2].data.size());

    uint8_t out[20];
    size = 19;
    // Room for 19 of the 20 digest bytes is refused, and 20 is written back.
    EXPECT_EQ(0x0A000020u, gm_digest_final(digest, out, &size));
    EXPECT_EQ(20u, size);
    size = 20;
    ASSERT_EQ(0u, gm_digest_final(digest, out, &size));
    EXPECT_EQ(0xD1, out[19]);
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(digest)));
    // After the close, the same digest pointer is refused; a null device in init gets a different
    // code.
    EXPECT_EQ(0x0A000005u, gm_digest_final(digest, out, &size));
    EXPECT_EQ(0x0A000006u, gm_digest_init(nullptr, &digest));
}

TEST_F(CipherOps, DigestOfTheSeedFile) {
    open();
    struct row {
        uint32_t file_size;
        std::vector<uint32_t> lengths;
    };
    // Each row gives the seed file's size and the read lengths expected for it: pieces of at most
    // 1024, e.g. 2500 = 1024 + 1024 + 452, and one zero-length read for an empty file.
    const row rows[] = {{0, {0}}, {32, {32}}, {2048, {1024, 1024}}, {2500, {1024, 1024, 452}}};
    for (const row &r : rows) {
        tok_->set_file_size(r.file_size);
        gm_sc_digest *digest = nullptr;
        ASSERT_EQ(0u, gm_digest_init_after_info(dev_, &digest));
        tok_->clear();
        ASSERT_EQ(0u, gm_digest_file_update(digest, app_));
        // The file's size is asked for once by name before any read.
        const auto info = tok_->commands(0x36);
        ASSERT_EQ(1u, info.size());
        EXPECT_EQ(text("R5_Seed"), info[0].data);
        const auto cmds = tok_->commands(0x90);
        ASSERT_EQ(r.lengths.size(), cmds.size()) << r.file_size;
        uint32_t offset = 0;
        for (size_t i = 0; i < cmds.size(); ++i) {
            const bytes &d = cmds[i].data;
            EXPECT_EQ(r.lengths[i], cmds[i].le);
            // Each read names the file and carries its offset and length as big-endian 16-bit
            // values, with le equal to the length; the offset advances by each piece.
            bytes expected = {0x00,
                              0x11,
                              static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset),
                              static_cast<uint8_t>(r.lengths[i] >> 8),
                              static_cast<uint8_t>(r.lengths[i]),
                              0x00,
                              0x07};
            const bytes name = text("R5_Seed");
            expected.insert(expected.end(), name.begin(), name.end());
            EXPECT_EQ(expected, d);
            offset += r.lengths[i];
        }
        EXPECT_EQ(0u, gm_close_handle(gm_as_handle(digest)));
    }
    tok_->set_file_size(0x20000);
    gm_sc_digest *digest = nullptr;
    ASSERT_EQ(0u, gm_digest_init(dev_, &digest));
    // The same digest pointer then serves to check that a null digest or a null application is
    // refused with one code.
    EXPECT_NE(0u, gm_digest_file_update(digest, app_)) << "a size past the 16-bit offsets";
    EXPECT_EQ(0x0A000005u, gm_digest_file_update(nullptr, app_));
    EXPECT_EQ(0x0A000005u, gm_digest_file_update(digest, nullptr));
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(digest)));
}

}  // namespace
}  // namespace r5::test
