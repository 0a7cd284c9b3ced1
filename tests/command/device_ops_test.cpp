// Listing and opening tokens, device information, label, random numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "command/exchange.h"
#include "command_fixture.h"

namespace r5::test {
namespace {

using DeviceOps = command_test;

// Reads NUL-ended names until an empty name (the double NUL) or size. For example, "AB\0C\0\0"
// gives {AB, C}.
std::set<std::string> names_in(const std::vector<char> &list, uint32_t size) {
    std::set<std::string> out;
    size_t pos = 0;
    while (pos < size && list[pos] != '\0') {
        const std::string name(&list[pos]);
        out.insert(name);
        pos += name.size() + 1;
    }
    return out;
}

TEST_F(DeviceOps, SizeQueryCountsCandidates) {
    uint32_t size = 1234;
    // Before any token exists, the query must replace 1234 with 0. After three tokens it must
    // report exactly 98.
    EXPECT_EQ(0u, gm_find_devices(&size, nullptr));
    EXPECT_EQ(0u, size) << "no candidates";
    add_token("SERIAL01");
    add_token("SERIAL02");
    add_token("SERIAL03");
    size = 0;
    EXPECT_EQ(0u, gm_find_devices(&size, nullptr));
    EXPECT_EQ(98u, size);
}

TEST_F(DeviceOps, ListsTokensByOemInformation) {
    struct row {
        const char *serial;
        bytes oem;
        uint16_t oem_sw;
        bool listed;
    };
    // Only an exact "r5" is kept among readable non-FF values: "r55" shows a prefix is not enough.
    // Empty, all-0xFF and a failed read are all kept.
    const row rows[] = {
        {"OURS0001", text("r5"), 0x9000, true},
        {"EMPTY001", {}, 0x9000, true},
        {"ALLFF001", bytes(16, 0xFF), 0x9000, true},
        {"NOOEM001", {}, 0x6A88, true},  // the read fails, GetDevInfo decides
        {"OTHER001", text("k9"), 0x9000, false},
        {"OTHER002", text("r55"), 0x9000, false},
    };
    for (const row &r : rows)
        add_token(r.serial).set_oem(r.oem, r.oem_sw);
    // Pre-filled with 'x', so bytes the call did not write stay visible. 4096 bytes is far more
    // than these six names need.
    std::vector<char> list(4096, 'x');
    uint32_t size = static_cast<uint32_t>(list.size());
    ASSERT_EQ(0u, gm_find_devices(&size, list.data()));
    const std::set<std::string> names = names_in(list, size);
    for (const row &r : rows)
        EXPECT_EQ(r.listed, names.count(r.serial) == 1) << r.serial;
    // Names, a NUL each, a final NUL; the size counts one more.
    size_t expected = 1 + 1;
    for (const std::string &n : names)
        expected += n.size() + 1;
    EXPECT_EQ(expected, size);
    // With the four listed 8-character serials, size is 4 * 9 + 2 = 38. The names fill 0..35, so
    // list[36], that is size - 2, is the final NUL.
    EXPECT_EQ('\0', list[size - 2]);

    // A foreign token was removed, the others can be opened by serial.
    device_handle *dev = open_device("ALLFF001");
    EXPECT_NE(nullptr, dev);
}

TEST_F(DeviceOps, ListTooLargeForTheBuffer) {
    add_token("SERIAL01");
    add_token("SERIAL02");
    std::vector<char> list(10, 'x');
    uint32_t size = static_cast<uint32_t>(list.size());
    // Two 8-character serials need 2 * 9 + 2 = 20 bytes against 10. The call fails, reports the 20
    // it needs, and leaves the buffer untouched.
    EXPECT_EQ(0x0A000020u, gm_find_devices(&size, list.data()));
    EXPECT_EQ(2u * 9 + 1 + 1, size);
    EXPECT_EQ(std::vector<char>(10, 'x'), list) << "nothing written";
}

// Exchange state belongs to each token: its own buffer size gives its chunk
// size and its own hardware version its pause after sending, whichever
// token was opened last.
TEST_F(DeviceOps, EachTokenKeepsItsOwnChunkSizeAndPause) {
    script_token &old_tok = add_token("OLDHW001");
    old_tok.set_buffer_size(544);
    // Only the device information command (ins 0x04) is changed. Every other command keeps the
    // default reply.
    old_tok.set_handler([&old_tok](const apdu &a) -> std::optional<reply> {
        if (a.ins != 0x04)
            return std::nullopt;
        reply r = old_tok.default_reply(a);
        r.body[196] = 1;  // hardware version 1.x: 3 ms after each send
        return r;
    });
    script_token &new_tok = add_token("NEWHW001");
    new_tok.set_buffer_size(1056);
    struct expected {
        script_token *tok;
        uint32_t chunk;
        size_t writes;
        std::vector<uint32_t> pauses;
    };
    // Chunks are the buffer size less 32: 544 - 32 = 512 and 1056 - 32 = 1024. So 1536 bytes go as
    // 3 writes with a 3 ms pause each on the old token, and as 2 writes with no pause on the new
    // one.
    const expected old_one{&old_tok, 512, 3, {3, 3, 3}}, new_one{&new_tok, 1024, 2, {}};
    const bytes data(1536, 0x5A);
    // Runs both opening orders, so neither token's values can come from whichever was opened last.
    for (bool old_first : {true, false}) {
        SCOPED_TRACE(old_first ? "old token opened first" : "new token opened first");
        const expected &a = old_first ? old_one : new_one;
        const expected &b = old_first ? new_one : old_one;
        device_handle *dev_a = open_device(a.tok->serial());
        device_handle *dev_b = open_device(b.tok->serial());
        ASSERT_NE(nullptr, dev_a);
        ASSERT_NE(nullptr, dev_b);
        for (const auto &[dev, want] : {std::make_pair(dev_a, &a), std::make_pair(dev_b, &b)}) {
            SCOPED_TRACE(want->tok->serial());
            EXPECT_EQ(want->chunk, gm_command_chunk_size(dev));
            application_handle *app = open_app(dev);
            ASSERT_NE(nullptr, app);
            // Clearing the token's log and the pause list here counts only this write.
            want->tok->clear();
            recorded_pauses().clear();
            ASSERT_EQ(0u, gm_write_file(app, "R5_UserStorage", 0, data.data(), 1536));
            EXPECT_EQ(want->pauses, recorded_pauses()) << "the pause after each send";
            const auto writes = want->tok->commands(0x3A);
            ASSERT_EQ(want->writes, writes.size());
            // Application ID, offset, name length, name, data length, data.
            EXPECT_EQ(2u + 2 + 2 + 14 + 2 + want->chunk, writes[0].data.size());
            EXPECT_EQ(0u, gm_close_application(app));
        }
        gm_close_device(dev_a);
        gm_close_device(dev_b);
        // Both handles were closed by hand, so TearDown must not close them again.
        opened_.clear();
    }
}

TEST_F(DeviceOps, ChunkSizeStaysWithinBounds) {
    struct row {
        uint16_t reported;
        uint32_t chunk;
    };
    // A chunked HID token: no command may pass 2025 bytes, so the chunk
    // stops 46 bytes (the longest WriteFile around its data) below that.
    const row rows[] = {{0, 16},      {20, 16},     {48, 16},     {49, 17},      {1056, 1024},
                        {2011, 1979}, {2012, 1979}, {2048, 1979}, {0xFFFF, 1979}};
    // Traced through the rows: a reported 48 or less gives the floor of 16, and from 49 to 2011
    // the chunk is the reported size less 32. From 2011 up it is held at 1979, which is 2025 - 46.
    for (const row &r : rows) {
        // Each row needs its own serial, because every token stays listed and open for the whole
        // test.
        script_token &tok = add_token("BOUND" + std::to_string(r.reported));
        tok.set_buffer_size(r.reported);
        device_handle *dev = open_device(tok.serial());
        ASSERT_NE(nullptr, dev);
        EXPECT_EQ(r.chunk, gm_command_chunk_size(dev)) << r.reported;
    }
}

TEST_F(DeviceOps, OpenUnknownNameAndNoDevices) {
    device_handle *dev = nullptr;
    // With no token at all the result is 1. With one token, an unknown name gives 0x0A000023. An
    // empty, null or 300-character name, or a null output, gives 0x0A000006.
    EXPECT_EQ(1u, gm_open_device("NOBODY", &dev)) << "no device at all";
    EXPECT_EQ(nullptr, dev);
    add_token();
    EXPECT_EQ(0x0A000023u, gm_open_device("NOBODY", &dev));
    EXPECT_EQ(nullptr, dev);
    EXPECT_EQ(0x0A000006u, gm_open_device("", &dev));
    EXPECT_EQ(0x0A000006u, gm_open_device(nullptr, &dev));
    EXPECT_EQ(0x0A000006u, gm_open_device(std::string(300, 'S').c_str(), &dev));
    EXPECT_EQ(0x0A000006u, gm_open_device("SCRIPT01", nullptr));
}

TEST_F(DeviceOps, OpenFailsWhenDevInfoFails) {
    script_token &tok = add_token();
    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x04)
            return sw_reply(0x6A80);
        return std::nullopt;
    });
    device_handle *dev = nullptr;
    // Opening reads the device information, so a failing status word there fails the open and
    // leaves the handle null.
    EXPECT_NE(0u, gm_open_device("SCRIPT01", &dev));
    EXPECT_EQ(nullptr, dev);
}

TEST_F(DeviceOps, DeviceInfoLayout) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    // Offsets of the 288-byte reply: the version is at 0, the strings at 4, 68, 132 and 164, and
    // the versions at 196. Four 4-byte algorithm fields fill 200..215, then come big-endian total
    // space (216), free space (220) and buffer size (224, 0x0420 = 1056).
    bytes r(288, 0);
    r[0] = 1;
    r[1] = 2;
    std::memcpy(&r[4], "Maker", 5);
    std::memcpy(&r[68], "Issuer", 6);
    std::memcpy(&r[132], "MyLabel", 7);
    std::memcpy(&r[164], "SCRIPT01", 8);
    r[196] = 3;
    r[197] = 4;
    r[198] = 5;
    r[199] = 6;
    for (size_t i = 0; i < 16; ++i)
        r[200 + i] = static_cast<uint8_t>(0x40 + i);
    r[216] = 0x00;
    r[217] = 0x01;
    r[218] = 0x02;
    r[219] = 0x03;
    r[220] = 0x00;
    r[221] = 0x00;
    r[222] = 0x10;
    r[223] = 0x00;
    r[224] = 0x04;
    r[225] = 0x20;  // 1056
    tok.set_handler([r](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x04)
            return ok_reply(r);
        return std::nullopt;
    });
    DeviceInfo info;
    // Filled with 0xCC, so any field left unwritten shows. Reserved and Tail must come back
    // zeroed.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(0u, gm_get_dev_info(dev, &info));
    EXPECT_EQ(1, info.Version[0]);
    EXPECT_EQ(2, info.Version[1]);
    EXPECT_STREQ("Maker", info.Manufacturer);
    EXPECT_STREQ("Issuer", info.Issuer);
    EXPECT_STREQ("MyLabel", info.Label);
    EXPECT_STREQ("SCRIPT01", info.SerialNumber);
    EXPECT_EQ(3, info.HWVersion[0]);
    EXPECT_EQ(6, info.FirmwareVersion[1]);
    EXPECT_EQ(0x40, info.AlgSymCap[0]);
    EXPECT_EQ(0x4F, info.DevAuthAlgId[3]);
    // Copies: the record is packed, so its members cannot be bound to references.
    const uint32_t total = info.TotalSpace, free_space = info.FreeSpace;
    const uint32_t ecc = info.MaxECCBufferSize, buffer = info.MaxBufferSize;
    EXPECT_EQ(0x00010203u, total);
    EXPECT_EQ(0x1000u, free_space);
    // Both sizes come from the reported 1056: 955 for ECC and 1024 for the buffer, the same 32
    // less that sets the chunk size.
    EXPECT_EQ(1056u - 101, ecc);
    EXPECT_EQ(1056u - 32, buffer);
    for (uint8_t b : info.Reserved)
        EXPECT_EQ(0, b);
    EXPECT_EQ(0, info.Tail[0]);
    EXPECT_EQ(0x0A000006u, gm_get_dev_info(dev, nullptr));
    // A pointer that open never returned is refused as a handle.
    EXPECT_EQ(0x0A000006u, gm_get_dev_info(reinterpret_cast<device_handle *>(&info), &info));
}

TEST_F(DeviceOps, LabelLength) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    tok.clear();
    // 31 characters are accepted and sent unchanged as command 0x02. A 32-character, empty or null
    // label is refused before anything reaches the token.
    const std::string label31(31, 'L');
    EXPECT_EQ(0u, gm_set_label(dev, label31.c_str()));
    const auto sent = tok.commands(0x02);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(text(label31), sent[0].data);
    tok.clear();
    EXPECT_EQ(0x0A000006u, gm_set_label(dev, std::string(32, 'L').c_str()));
    EXPECT_EQ(0x0A000006u, gm_set_label(dev, ""));
    EXPECT_EQ(0x0A000006u, gm_set_label(dev, nullptr));
    EXPECT_TRUE(tok.commands().empty());
}

TEST_F(DeviceOps, RandomInPiecesOf1024) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    tok.clear();
    // Eight guard bytes past the 2500 requested.
    std::vector<uint8_t> out(2500 + 8, 0xEE);
    ASSERT_EQ(0u, gm_gen_random(dev, out.data(), 2500));
    const auto cmds = tok.commands(0x50);
    // 2500 = 1024 + 1024 + 452.
    ASSERT_EQ(3u, cmds.size());
    EXPECT_EQ(1024u, cmds[0].le);
    EXPECT_EQ(1024u, cmds[1].le);
    EXPECT_EQ(452u, cmds[2].le);
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(1, out[1024]) << "second piece starts the token's pattern again";
    EXPECT_EQ(0xEE, out[2500]) << "nothing past the count";
    EXPECT_EQ(0x0A000006u, gm_gen_random(dev, nullptr, 10));
}

TEST_F(DeviceOps, RandomShortPieceFailsAndWritesNothing) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    // Only the last piece (le 452) comes back short, at 100 bytes. Even so, the first two full
    // pieces are not copied out.
    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x50 && a.le == 452)
            return ok_reply(bytes(100, 7));
        return std::nullopt;
    });
    std::vector<uint8_t> out(2500, 0xEE);
    EXPECT_EQ(status_bad_reply_length, gm_gen_random(dev, out.data(), 2500));
    EXPECT_EQ(std::vector<uint8_t>(2500, 0xEE), out);
}

TEST_F(DeviceOps, DeviceKindAndClose) {
    add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    uint32_t kind = 7;
    ASSERT_EQ(0u, gm_get_device_kind(dev, &kind));
    // Replaces the 7 with 1 for this scripted token.
    EXPECT_EQ(1u, kind);
    EXPECT_EQ(0x0A000006u, gm_get_device_kind(dev, nullptr));
    ASSERT_EQ(0u, gm_close_device(dev));
    // Closed by hand, so TearDown must not close it again. The stale handle is then refused by the
    // validity check, by close and by LED control.
    opened_.clear();
    EXPECT_FALSE(gm_device_valid(dev));
    EXPECT_EQ(0x0A000006u, gm_close_device(dev));
    EXPECT_EQ(0x0A000006u, gm_led_control(dev, 1));
}

}  // namespace
}  // namespace r5::test
