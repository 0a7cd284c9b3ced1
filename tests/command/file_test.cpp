// File commands: attributes, chunked plain reads and writes, enciphered
// reads and writes in half chunks, and the raw sector write.
#include <gtest/gtest.h>

#include <cstring>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command_fixture.h"

namespace r5::test {
namespace {

// Reads the big-endian 16-bit value at at and at+1. The tests use it to pick offsets, lengths and
// identifiers out of recorded command data. The caller must ensure at+1 is inside b.
uint32_t be16_at(const bytes &b, size_t at) { return static_cast<uint32_t>(b[at] << 8 | b[at + 1]); }

// The fixture opens a token, a device and an application, then clears the recorded commands so
// each test sees only its own. It asserts a chunk size of 1024 because every chunk count below
// depends on it.
class FileOps : public command_test {
protected:
    void SetUp() override {
        command_test::SetUp();
        tok_ = &add_token();
        dev_ = open_device();
        ASSERT_NE(nullptr, dev_);
        ASSERT_EQ(1024u, gm_command_chunk_size(dev_));
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
        tok_->clear();
    }

    // Imports a key from the key file with algorithm 1, then clears the import's commands so they
    // do not enter a test's counts.
    gm_sc_key *import_key() {
        gm_sc_key *key = nullptr;
        EXPECT_EQ(0u, gm_import_session_key_from_file(app_, 1, &key));
        tok_->clear();
        return key;
    }

    script_token *tok_ = nullptr;
    device_handle *dev_ = nullptr;
    application_handle *app_ = nullptr;
};

// Getting file info sends 0x36 with P1 0x00, P2 0x11, Le 12 and the bare name as data. Names of 31
// characters are accepted and 32 are refused, as is a null name, with 0x0A000006. A null attribute
// pointer is allowed. Only two commands reach the token, so the refused calls sent nothing. An
// 11-byte reply, one short of 12, gives status_bad_reply_length.
TEST_F(FileOps, FileInfo) {
    FileAttribute attr;
    // The 0xCC fill means STREQ only passes if the call itself wrote the terminating zero.
    std::memset(&attr, 0xCC, sizeof(attr));
    ASSERT_EQ(0u, gm_get_file_info(app_, "R5_UserStorage", &attr));
    EXPECT_STREQ("R5_UserStorage", attr.FileName);
    EXPECT_EQ(256u, attr.FileSize);
    const auto cmds = tok_->commands(0x36);
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(0x00, cmds[0].p1);
    EXPECT_EQ(0x11, cmds[0].p2);
    EXPECT_EQ(12u, cmds[0].le);
    EXPECT_EQ(text("R5_UserStorage"), cmds[0].data);
    EXPECT_EQ(0u, gm_get_file_info(app_, std::string(31, 'f').c_str(), nullptr));
    EXPECT_EQ(0x0A000006u, gm_get_file_info(app_, std::string(32, 'f').c_str(), &attr));
    EXPECT_EQ(0x0A000006u, gm_get_file_info(app_, nullptr, &attr));
    EXPECT_EQ(2u, tok_->commands(0x36).size());

    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x36)
            return ok_reply(bytes(11, 0));
        return std::nullopt;
    });
    EXPECT_EQ(status_bad_reply_length, gm_get_file_info(app_, "R5_Seed", &attr));
}

// Reads are split into chunks of at most 1024 bytes; for example, 2500 bytes becomes 1024, 1024
// and 452. In each chunk the offset sits at bytes 2 and 3, starting at 100 and growing by the
// previous chunk's size. The length sits at bytes 4 and 5, and the name length 14 at bytes 6 and
// 7. A length of 0 sends nothing. The buffer is four bytes larger than the read so that its 0xEE
// sentinel shows no overrun.
TEST_F(FileOps, ReadInChunks) {
    struct row {
        uint32_t length;
        std::vector<uint32_t> asks;
    };
    const row rows[] = {{2500, {1024, 1024, 452}}, {2048, {1024, 1024}}, {1024, {1024}}, {5, {5}}, {0, {}}};
    for (const row &r : rows) {
        tok_->clear();
        bytes out(r.length + 4, 0xEE);
        uint32_t size = static_cast<uint32_t>(out.size());
        ASSERT_EQ(0u, gm_read_file(app_, "R5_UserStorage", 100, r.length, out.data(), &size)) << r.length;
        EXPECT_EQ(r.length, size);
        const auto cmds = tok_->commands(0x38);
        ASSERT_EQ(r.asks.size(), cmds.size()) << r.length;
        uint32_t offset = 100;
        for (size_t i = 0; i < cmds.size(); ++i) {
            EXPECT_EQ(r.asks[i], cmds[i].le);
            EXPECT_EQ(offset, be16_at(cmds[i].data, 2)) << "offset of chunk " << i;
            EXPECT_EQ(r.asks[i], be16_at(cmds[i].data, 4));
            EXPECT_EQ(14u, be16_at(cmds[i].data, 6));
            offset += r.asks[i];
        }
        EXPECT_EQ(0xEE, out[r.length]) << "nothing past the length";
    }
}

// The second chunk is answered with 600 bytes instead of 1024. The read stops there with 1024 +
// 600 = 1624 bytes and asks for no third chunk. out[1024] is the first byte of the short chunk.
TEST_F(FileOps, ShortChunkEndsTheRead) {
    tok_->set_handler([this](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x38 && tok_->commands(0x38).size() == 2)
            return ok_reply(bytes(600, 0x33));
        return std::nullopt;
    });
    bytes out(2500, 0);
    uint32_t size = 2500;
    ASSERT_EQ(0u, gm_read_file(app_, "R5_UserStorage", 0, 2500, out.data(), &size));
    EXPECT_EQ(1624u, size);
    EXPECT_EQ(2u, tok_->commands(0x38).size());
    EXPECT_EQ(0x33, out[1024]);
}

// A capacity of 10 for a 64-byte read gives 0x0A000020 and sets size to the 64 needed. Offset
// 65500 plus 64 bytes runs past 65535 and is refused. Null buffers are refused too, and none of
// these reach the token. A pointer that is not a handle gives 0x0A000005. Finally, a reply one
// byte longer than asked gives status_bad_reply_length and copies nothing.
TEST_F(FileOps, ReadRefusesBadArgumentsAndOverlongReplies) {
    bytes out(64, 0xEE);
    uint32_t size = 10;
    EXPECT_EQ(0x0A000020u, gm_read_file(app_, "F", 0, 64, out.data(), &size));
    EXPECT_EQ(64u, size) << "the needed size is reported";
    size = 64;
    EXPECT_EQ(0x0A000006u, gm_read_file(app_, "F", 65500, 64, out.data(), &size))
        << "past the 16-bit offsets";
    size = 64;
    EXPECT_EQ(0x0A000006u, gm_read_file(app_, "F", 0, 64, nullptr, &size));
    EXPECT_EQ(0x0A000006u, gm_read_file(app_, "F", 0, 64, out.data(), nullptr));
    EXPECT_TRUE(tok_->commands().empty());
    size = 64;
    EXPECT_EQ(0x0A000005u,
              gm_read_file(reinterpret_cast<application_handle *>(&size), "F", 0, 64, out.data(), &size));

    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x38)
            return ok_reply(bytes(a.le + 1, 0x44));  // one byte more than asked
        return std::nullopt;
    });
    size = 64;
    EXPECT_EQ(status_bad_reply_length, gm_read_file(app_, "F", 0, 10, out.data(), &size));
    EXPECT_EQ(0xEE, out[0]) << "nothing copied";
}

// Each write chunk's data holds 0x0011 at bytes 0 and 1, the offset at 2 and 3, the name length 14
// at 4 and 5, and the name at 6 to 19. The chunk length follows at 20 and 21, and the payload
// starts at 22. 2500 bytes at offset 10 becomes chunks of 1024, 1024 and 452, at offsets 10, 1034
// and 2058.
TEST_F(FileOps, WriteInChunks) {
    ASSERT_EQ(0u, gm_write_file(app_, "R5_UserStorage", 0, nullptr, 0));
    EXPECT_TRUE(tok_->commands().empty()) << "a write of 0 bytes sends nothing";

    bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(0u, gm_write_file(app_, "R5_UserStorage", 10, data.data(), 2500));
    const auto cmds = tok_->commands(0x3A);
    ASSERT_EQ(3u, cmds.size());
    const uint32_t sizes[] = {1024, 1024, 452};
    uint32_t pos = 0;
    for (size_t i = 0; i < 3; ++i) {
        const bytes &d = cmds[i].data;
        EXPECT_EQ(0x0011u, be16_at(d, 0));
        EXPECT_EQ(10 + pos, be16_at(d, 2));
        EXPECT_EQ(14u, be16_at(d, 4));
        EXPECT_EQ(text("R5_UserStorage"), bytes(d.begin() + 6, d.begin() + 20));
        EXPECT_EQ(sizes[i], be16_at(d, 20));
        EXPECT_EQ(bytes(data.begin() + pos, data.begin() + pos + sizes[i]), bytes(d.begin() + 22, d.end()));
        pos += sizes[i];
    }
    // Offset 65535 plus 2 bytes runs past the 16-bit offset range. A null buffer with a non-zero
    // length is refused as well.
    EXPECT_EQ(0x0A000006u, gm_write_file(app_, "F", 65535, data.data(), 2));
    EXPECT_EQ(0x0A000006u, gm_write_file(app_, "F", 0, nullptr, 2));
}

TEST_F(FileOps, CommandTooLongToEncode) {
    // File names are refused beyond 31 characters before any command.
    const bytes data(4, 1);
    EXPECT_EQ(0x0A000006u, gm_write_file(app_, std::string(32, 'n').c_str(), 0, data.data(), 4));
    bytes out(4);
    uint32_t size = 4;
    EXPECT_EQ(0x0A000006u, gm_read_file(app_, std::string(32, 'n').c_str(), 0, 4, out.data(), &size));
    // A command whose data cannot fit the extended Lc is refused at
    // encoding, unsent.
    const std::string name(70000, 'n');
    // A 70000-byte name makes the data longer than the extended Lc can state. A sends count of 0
    // and an empty record show the command never left the layer.
    gm_command cmd = cmd_write_file(1, 0, name.c_str(), name.size(), data.data(), 4);
    EXPECT_EQ(exchange_result::encode_failed, exchange_command(dev_->device, cmd));
    EXPECT_EQ(0x8001u, cmd.status_word);
    EXPECT_EQ(0u, cmd.sends);
    EXPECT_TRUE(tok_->commands().empty());
}

// The first chunk of a 3000-byte write is answered with 0x6982. The call returns 0x0A00002D and
// sends no second chunk.
TEST_F(FileOps, WriteStopsAtFirstFailure) {
    tok_->set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x3A)
            return sw_reply(0x6982);
        return std::nullopt;
    });
    bytes data(3000, 1);
    EXPECT_EQ(0x0A00002Du, gm_write_file(app_, "F", 0, data.data(), 3000));
    EXPECT_EQ(1u, tok_->commands(0x3A).size());
}

// Enciphered writes use half chunks of 512 bytes. 1024 bytes becomes two 512-byte chunks with P1
// 0, then an empty chunk with P1 1. The data holds the offset (0, 512, 1024), the name length 14
// and the name R5_SafeStorage. Next come the chunk length, the key's three identifiers at bytes 22
// to 27, and the payload, for a total of 28 plus the length. A null key gives 0x0A000005.
TEST_F(FileOps, CryptWriteInHalfChunks) {
    gm_sc_key *key = import_key();
    ASSERT_NE(nullptr, key);
    bytes data(1024, 0x61);
    ASSERT_EQ(0u, gm_crypt_write_file(key, 0, data.data(), 1024));
    const auto cmds = tok_->commands(0x56);
    ASSERT_EQ(3u, cmds.size());
    const uint32_t lens[] = {512, 512, 0};
    const uint8_t finals[] = {0, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        const bytes &d = cmds[i].data;
        EXPECT_EQ(finals[i], cmds[i].p1) << i;
        EXPECT_EQ(512u * i, be16_at(d, 2)) << i;
        EXPECT_EQ(14u, be16_at(d, 4));
        EXPECT_EQ(text("R5_SafeStorage"), bytes(d.begin() + 6, d.begin() + 20));
        EXPECT_EQ(lens[i], be16_at(d, 20)) << i;
        EXPECT_EQ((bytes{0x00, 0x11, 0x00, 0x05, 0x01, 0x00}), bytes(d.begin() + 22, d.begin() + 28));
        EXPECT_EQ(28u + lens[i], d.size());
    }
    EXPECT_EQ(0x0A000005u, gm_crypt_write_file(nullptr, 0, data.data(), 1));
}

// 1300 bytes becomes Le 512, 512 and 276, and only the last chunk has P1 1. A capacity of 10 gives
// 0x0A000020 and reports the 1300 needed.
TEST_F(FileOps, CryptReadInHalfChunks) {
    gm_sc_key *key = import_key();
    ASSERT_NE(nullptr, key);
    bytes out(1300, 0);
    uint32_t size = 1300;
    ASSERT_EQ(0u, gm_crypt_read_file(key, 0, 1300, out.data(), &size));
    EXPECT_EQ(1300u, size);
    const auto cmds = tok_->commands(0x54);
    ASSERT_EQ(3u, cmds.size());
    const uint32_t lens[] = {512, 512, 276};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lens[i], cmds[i].le);
        EXPECT_EQ(i == 2 ? 1 : 0, cmds[i].p1);
        EXPECT_EQ(512u * i, be16_at(cmds[i].data, 2));
    }
    size = 10;
    EXPECT_EQ(0x0A000020u, gm_crypt_read_file(key, 0, 1300, out.data(), &size));
    EXPECT_EQ(1300u, size);
}

// Unlike a plain read, a short first chunk of 100 bytes does not end an enciphered read. The next
// request asks for 512 more at offset 100. That answer would bring the total to 612, past the 600
// capacity. The call fails, and not even the first 100 bytes reach out, so nothing is copied until
// the read has succeeded. The 16 extra sentinel bytes catch any overrun.
TEST_F(FileOps, CryptReadNeverCopiesPastTheCapacity) {
    gm_sc_key *key = import_key();
    ASSERT_NE(nullptr, key);
    // A short first chunk, then a final that answers the whole half chunk.
    tok_->set_handler([this](const apdu &a) -> std::optional<reply> {
        if (a.ins != 0x54)
            return std::nullopt;
        if (tok_->commands(0x54).size() == 1)
            return ok_reply(bytes(100, 0x21));
        return ok_reply(bytes(a.le, 0x22));
    });
    std::vector<uint8_t> out(600 + 16, 0xEE);
    uint32_t size = 600;
    EXPECT_EQ(status_bad_reply_length, gm_crypt_read_file(key, 0, 600, out.data(), &size));
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(0xEE, out[i]) << "byte " << i << " written on failure";
    const auto cmds = tok_->commands(0x54);
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ(512u, cmds[1].le) << "a further half chunk is asked for";
    EXPECT_EQ(100u, be16_at(cmds[1].data, 2));

    // A token that has nothing more at the end gives the short total.
    tok_->clear();
    // This time the second request is answered with empty data. The read then succeeds with the
    // 100 bytes it has, and out[100] stays untouched.
    tok_->set_handler([this](const apdu &a) -> std::optional<reply> {
        if (a.ins != 0x54)
            return std::nullopt;
        if (tok_->commands(0x54).size() == 1)
            return ok_reply(bytes(100, 0x21));
        return ok_reply();
    });
    size = 600;
    ASSERT_EQ(0u, gm_crypt_read_file(key, 0, 600, out.data(), &size));
    EXPECT_EQ(100u, size);
    EXPECT_EQ(0xEE, out[100]);
}

// A null device, 0x10000 as the second argument, or null data is refused with 0x0A000006. Valid
// arguments on this HID device fail with 0x0A000001 and layer status 0x8003.
TEST_F(FileOps, WriteSectorsNeedsADiskDevice) {
    bytes data(2048, 0);
    EXPECT_EQ(0x0A000006u, gm_write_sectors(nullptr, 1, 0, data.data()));
    EXPECT_EQ(0x0A000006u, gm_write_sectors(dev_, 0x10000, 0, data.data()));
    EXPECT_EQ(0x0A000006u, gm_write_sectors(dev_, 1, 0, nullptr));
    // A HID device has no raw sector path.
    EXPECT_EQ(0x0A000001u, gm_write_sectors(dev_, 1, 5, data.data()));
    EXPECT_EQ(0x8003u, gm_last_status_word(dev_));
}

}  // namespace
}  // namespace r5::test
