// Command encodings by case, and the limits checked before encoding.
#include <gtest/gtest.h>

#include <vector>

#include "command/commands.h"
#include "command/gm_command.h"

namespace {

using r5::gm_command;
using bytes = std::vector<uint8_t>;

// Encodes cmd into a fresh frame and checks two things for every caller: that gm_encode succeeds,
// and that gm_encoded_length predicts the exact frame size. Every test that encodes through this
// helper therefore also tests the length calculation.
bytes encode(gm_command &cmd) {
    bytes frame;
    EXPECT_TRUE(r5::gm_encode(cmd, frame)) << cmd.name;
    EXPECT_EQ(r5::gm_encoded_length(cmd), frame.size()) << cmd.name;
    return frame;
}

// Builds a command with the fixed header CLA 0x80, INS 0x11, P1 0x22, P2 0x33, so every expected
// frame starts with those four bytes. With with_data false, set_data is never called. This lets a
// test tell "no data set" apart from "empty data set", as case4_absent and case3_empty do below.
gm_command make(int32_t c, uint32_t le, const bytes &data, bool with_data = true) {
    gm_command cmd("Test", c, 0x80, 0x11, 0x22, 0x33, le);
    if (with_data)
        cmd.set_data(data);
    return cmd;
}

// Each row gives a case, an Le, the data, and the bytes expected after the header. Cases 1 to 4
// are the short forms and 0x12 to 0x14 the extended forms. For example, case 2 with Le 256 gives
// the single byte 0x00, and case 0x12 with Le 0x1234 gives 0x00 0x12 0x34. Extended case 0x14
// writes Lc as 0x00 0x00 0x03, then the data, then a two-byte Le, where Le 0 becomes 0x00 0x00.
TEST(Encode, LayoutsByCase) {
    struct row {
        int32_t c;
        uint32_t le;
        bytes data;
        bool with_data;
        bytes expected_tail;  // after CLA INS P1 P2
    };
    const row rows[] = {
        {1, 0, {}, false, {}},
        {2, 16, {}, false, {0x10}},
        {2, 256, {}, false, {0x00}},
        {3, 0, {0xA1, 0xA2}, true, {0x02, 0xA1, 0xA2}},
        {4, 9, {0xA1, 0xA2}, true, {0x02, 0xA1, 0xA2}},  // short case 4 sends no Le
        {0x12, 0, {}, false, {0x00, 0x00, 0x00}},        // Le 0 asks for 65536
        {0x12, 0x1234, {}, false, {0x00, 0x12, 0x34}},
        {0x12, 65536, {}, false, {0x00, 0x00, 0x00}},
        {0x13, 0, {0xB1}, true, {0x00, 0x00, 0x01, 0xB1}},
        {0x14, 0x0102, {0xC1, 0xC2, 0xC3}, true, {0x00, 0x00, 0x03, 0xC1, 0xC2, 0xC3, 0x01, 0x02}},
        {0x14, 0, {0xC1}, true, {0x00, 0x00, 0x01, 0xC1, 0x00, 0x00}},
    };
    // The expected frame is the fixed header followed by the row's tail. The failure message names
    // the case and Le so that a bad row can be found.
    for (const row &r : rows) {
        bytes expected = {0x80, 0x11, 0x22, 0x33};
        expected.insert(expected.end(), r.expected_tail.begin(), r.expected_tail.end());
        gm_command cmd = make(r.c, r.le, r.data, r.with_data);
        EXPECT_EQ(expected, encode(cmd)) << "case " << r.c << " le " << r.le;
    }
}

// Cases 0x22 and 0x24 choose their form from the sizes. Le 256 still fits short case 2 as the byte
// 0x00, while Le 257 switches to extended case 0x12 as 0x00 0x01 0x01. The encoder writes the
// chosen case back into cmd_case, which is why the test reads it after encoding.
TEST(Encode, AutomaticCasesChooseShortOrExtended) {
    gm_command small = make(0x22, 256, {}, false);
    EXPECT_EQ((bytes{0x80, 0x11, 0x22, 0x33, 0x00}), encode(small));
    EXPECT_EQ(2, small.cmd_case);

    gm_command large = make(0x22, 257, {}, false);
    EXPECT_EQ((bytes{0x80, 0x11, 0x22, 0x33, 0x00, 0x01, 0x01}), encode(large));
    EXPECT_EQ(0x12, large.cmd_case);

    // Le 300 forces extended case 4. The frame is 0x00, then Lc 0x00 0x01, then the data byte
    // 0x01, then Le 0x01 0x2C, which is 300.
    gm_command c4 = make(0x24, 300, {0x01}, true);
    EXPECT_EQ((bytes{0x80, 0x11, 0x22, 0x33, 0x00, 0x00, 0x01, 0x01, 0x01, 0x2C}), encode(c4));
}

// Each row holds a command the encoder must refuse. The frame starts out as {0xEE}, so the test
// also shows that a refused encode leaves the output empty rather than leaving old bytes in it.
TEST(Encode, LimitsRefused) {
    struct row {
        const char *what;
        gm_command cmd;
    };
    gm_command lc_mismatch = make(0x13, 0, {1, 2, 3}, true);
    // Lc is overwritten after set_data, so it no longer matches the three data bytes.
    lc_mismatch.lc = 2;
    gm_command case3_le = make(3, 1, {1}, true);
    gm_command case1_le = make(1, 1, {}, false);
    gm_command case2_data = make(2, 1, {1}, true);
    gm_command case3_empty = make(3, 0, {}, true);
    gm_command case4_absent = make(4, 1, {}, false);
    gm_command short_le = make(2, 257, {}, false);
    // 256 data bytes is one more than the short Lc byte can state. ext_lc is likewise one byte
    // past 65535.
    gm_command short_lc = make(3, 0, bytes(256, 1), true);
    gm_command ext_le = make(0x12, 65537, {}, false);
    gm_command ext_lc = make(0x13, 0, bytes(65536, 1), true);
    // 0x11, 0, 0x21 and 0x45 are outside the case values that the tests above show being accepted,
    // which are 1 to 4, 0x12 to 0x14, 0x22 and 0x24.
    gm_command unknown = make(0x11, 0, {}, false);
    gm_command zero = make(0, 0, {}, false);
    gm_command high = make(0x21, 0, {}, false);
    gm_command high2 = make(0x45, 0, {}, false);
    const row rows[] = {
        {"data length differs from Lc", lc_mismatch},
        {"case 3 with Le", case3_le},
        {"case 1 with Le", case1_le},
        {"case 2 with data", case2_data},
        {"case 3 without data", case3_empty},
        {"case 4 without data", case4_absent},
        {"short Le over 256", short_le},
        {"short Lc over 255", short_lc},
        {"extended Le over 65536", ext_le},
        {"extended Lc over 65535", ext_lc},
        {"case 0x11", unknown},
        {"case 0", zero},
        {"case 0x21", high},
        {"case 0x45", high2},
    };
    for (const row &r : rows) {
        // The command is copied because gm_encode takes a non-const command and rows is const.
        gm_command cmd = r.cmd;
        bytes frame = {0xEE};
        EXPECT_FALSE(r5::gm_encode(cmd, frame)) << r.what;
        EXPECT_TRUE(frame.empty()) << r.what;
    }
}

// A second set_data replaces the data rather than appending to it, and Lc follows the new one-byte
// data.
TEST(Encode, SetDataReplacesAndSetsLc) {
    gm_command cmd("X", 0x13, 0x80, 0, 0, 0);
    cmd.set_data(bytes{1, 2, 3});
    cmd.set_data(bytes{9});
    EXPECT_EQ(1u, cmd.lc);
    EXPECT_EQ(bytes{9}, bytes(cmd.data.begin(), cmd.data.end()));
}

// Checks the four header bytes of each named builder and the case it selects, then encodes the
// command. A builder whose data broke its case's limits would fail inside encode. In these rows,
// cmd_read_oem_info(128) puts 0x80 in P2, cmd_get_file_info splits 0x1234 across P1 and P2,
// cmd_led_control(7) puts 7 in P2, and cmd_digest_init is the only case 1 command.
TEST(Encode, NamedCommandHeaders) {
    struct row {
        gm_command cmd;
        bytes header;
        int32_t c;
    };
    // The mac, resp and key buffers only supply sizes for the builders; this test checks no data
    // contents.
    const uint8_t mac[4] = {};
    const uint8_t resp[20] = {};
    const uint8_t key[24] = {};
    const row rows[] = {
        {r5::cmd_set_label("a", 1), {0x80, 0x02, 0x00, 0x00}, 0x13},
        {r5::cmd_get_dev_info(), {0x80, 0x04, 0x00, 0x00}, 0x12},
        {r5::cmd_read_oem_info(128), {0xC0, 0x0A, 0x00, 0x80}, 0x12},
        {r5::cmd_set_session_key(1, 2, 3, key, 24), {0xC0, 0x12, 0x00, 0x00}, 0x14},
        {r5::cmd_set_session_key_from_file(1, 2, 3), {0xC0, 0x12, 0x01, 0x00}, 0x14},
        {r5::cmd_get_pin_info(1, 1), {0x80, 0x14, 0x00, 0x01}, 0x14},
        {r5::cmd_change_pin(1, 0, r5::secret_bytes(16), mac), {0x84, 0x16, 0x00, 0x00}, 0x13},
        {r5::cmd_verify_pin(1, 1, r5::secret_bytes(16)), {0x80, 0x18, 0x00, 0x01}, 0x13},
        {r5::cmd_unblock_pin(1, r5::secret_bytes(16), mac), {0x84, 0x1A, 0x00, 0x00}, 0x13},
        {r5::cmd_remote_unblock_pin(1, resp), {0x84, 0x1A, 0x01, 0x00}, 0x13},
        {r5::cmd_open_application(reinterpret_cast<const uint8_t *>("A"), 1), {0x80, 0x26, 0x00, 0x00}, 0x14},
        {r5::cmd_close_application(1), {0x80, 0x28, 0x00, 0x00}, 0x13},
        {r5::cmd_get_file_info(0x1234, "F", 1), {0x80, 0x36, 0x12, 0x34}, 0x14},
        {r5::cmd_read_file(1, 0, 4, "F", 1), {0x80, 0x38, 0x00, 0x00}, 0x14},
        {r5::cmd_write_file(1, 0, "F", 1, nullptr, 0), {0x80, 0x3A, 0x00, 0x00}, 0x13},
        {r5::cmd_led_control(7), {0xC0, 0x40, 0x00, 0x07}, 0x13},
        {r5::cmd_open_container(1, reinterpret_cast<const uint8_t *>("C"), 1),
         {0x80, 0x42, 0x00, 0x00},
         0x14},
        {r5::cmd_gen_random(1, 16), {0x80, 0x50, 0x01, 0x00}, 0x12},
        {r5::cmd_crypt_read_file(1, 2, 3, 0, 4, true), {0xC0, 0x54, 0x01, 0x00}, 0x14},
        {r5::cmd_crypt_write_file(1, 2, 3, 0, nullptr, 0, false), {0xC0, 0x56, 0x00, 0x00}, 0x13},
        {r5::cmd_get_app_extended_info(1), {0xC0, 0x60, 0x00, 0x00}, 0x14},
        {r5::cmd_digest_file_update(1, 0, 4), {0xC0, 0x90, 0x00, 0x00}, 0x14},
        {r5::cmd_digest_init(2), {0x80, 0xB4, 0x00, 0x02}, 1},
        {r5::cmd_digest_update(reinterpret_cast<const uint8_t *>("d"), 1), {0x80, 0xB8, 0x00, 0x00}, 0x13},
        {r5::cmd_digest_final(), {0x80, 0xBA, 0x00, 0x00}, 0x12},
        {r5::cmd_destroy_session_key(1, 2, 3), {0x80, 0xC4, 0x00, 0x00}, 0x13},
    };
    for (const row &r : rows) {
        gm_command cmd = r.cmd;
        EXPECT_EQ(r.c, cmd.cmd_case) << cmd.name;
        const bytes frame = encode(cmd);
        // This stops the row before the slice below reads four bytes from a shorter frame.
        ASSERT_GE(frame.size(), 4u) << cmd.name;
        EXPECT_EQ(r.header, bytes(frame.begin(), frame.begin() + 4)) << cmd.name;
    }
}

// The encrypt variants (true) use INS 0xA4, 0xA8 and 0xAA, and the decrypt variants use 0xAC, 0xB0
// and 0xB2, all with CLA 0x80. The key_ids values 0x0011, 0x0005 and 0x0100 appear big-endian as
// the first six data bytes.
TEST(Encode, CipherCommandHeaders) {
    const r5::key_ids ids{0x0011, 0x0005, 0x0100};
    const uint8_t iv[16] = {};
    struct row {
        gm_command cmd;
        uint8_t ins;
    };
    const row rows[] = {
        {r5::cmd_cipher_init(true, ids, iv, 16, 1, 0), 0xA4},
        {r5::cmd_cipher_update(true, ids, iv, 16), 0xA8},
        {r5::cmd_cipher_final(true, ids, iv, 0), 0xAA},
        {r5::cmd_cipher_init(false, ids, iv, 16, 1, 0), 0xAC},
        {r5::cmd_cipher_update(false, ids, iv, 16), 0xB0},
        {r5::cmd_cipher_final(false, ids, iv, 0), 0xB2},
    };
    for (const row &r : rows) {
        gm_command cmd = r.cmd;
        const bytes frame = encode(cmd);
        EXPECT_EQ(r.ins, frame[1]) << cmd.name;
        EXPECT_EQ(0x80, frame[0]) << cmd.name;
        // The three identifiers lead the data field.
        EXPECT_EQ((bytes{0x00, 0x11, 0x00, 0x05, 0x01, 0x00}), bytes(cmd.data.begin(), cmd.data.begin() + 6))
            << cmd.name;
    }
    // With a 16-byte IV, the init data is 34 bytes. It holds 6 identifier bytes, the IV length
    // 0x0010 in two bytes, the 16 IV bytes, and then the last two arguments (1 and 64) as 4-byte
    // big-endian values.
    gm_command init = r5::cmd_cipher_init(true, ids, iv, 16, 1, 64);
    ASSERT_EQ(6u + 2 + 16 + 4 + 4, init.data.size());
    EXPECT_EQ((bytes{0x00, 0x10}), bytes(init.data.begin() + 6, init.data.begin() + 8));
    EXPECT_EQ((bytes{0, 0, 0, 1, 0, 0, 0, 64}), bytes(init.data.end() - 8, init.data.end()));
}

}  // namespace
