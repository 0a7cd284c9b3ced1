// The command set from the wire: a table of commands with the status word
// and reply each must give on a freshly personalised token.
#include "token_fixture.h"

#include <cstring>

namespace r5::test {
namespace {

// One row of the table: the complete command bytes, the status word the reply must end with, and
// the hex of the reply data before it. An empty reply_hex demands a reply with no data at all;
// only "*" turns the data comparison off, and no row here uses it.
struct command_case {
    const char *name;
    bytes apdu;
    uint16_t sw;
    std::string reply_hex;  // "*": not compared
};

// gtest calls this overload when it prints a parameter, so a failing row shows up by its name
// rather than as a dump of the structure's bytes.
void PrintTo(const command_case &c, std::ostream *os) { *os << c.name; }

// Gives each instantiated test its row's name; gtest needs these to be unique and made only of
// letters, digits and underscores, so every new row needs a fresh name of that form.
std::string name_of(const ::testing::TestParamInfo<command_case> &info) { return info.param.name; }

// Builds the data field of the file-read command (instruction 0x38): byte 1 is 1, the offset and
// the length are big-endian in bytes 2–3 and 4–5, byte 7 holds the name's length and the name
// follows from byte 8, with bytes 0 and 6 left zero. For "R5_Config" at offset 736 for 4 bytes: 00
// 01 02 E0 00 04 00 09, then the nine characters, 17 bytes in all.
bytes file_read_data(const std::string &name, uint16_t off, uint16_t len) {
    bytes d(8 + name.size(), 0);
    d[1] = 0x01;
    d[2] = static_cast<uint8_t>(off >> 8);
    d[3] = static_cast<uint8_t>(off);
    d[4] = static_cast<uint8_t>(len >> 8);
    d[5] = static_cast<uint8_t>(len);
    d[7] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), d.begin() + 8);
    return d;
}

// The rows check limits against one another. ReadOemInfoCutToLe shows that the last argument of
// the builders caps the reply: 1 instead of 128 returns only the first byte. The read rows put the
// end of R5_Config at 740, matching 0x2E4 at the head of FileInfoConfig's reply: 4 bytes from 736
// end there exactly, 16 from 738 are cut to the 2 left, and offset 741 is refused. ReadTooLong
// asks for 1057, one more than the device information reports in its last two bytes, and
// GenRandomTooMany asks for 1025 where 1024 succeeds.
const command_case command_cases[] = {
    {"ReadOemInfo", apdu_ext(0xC0, 0x0A, 0, 0x80, {}, 128), 0x9000, "7235"},
    {"ReadOemInfoCutToLe", apdu_short(0xC0, 0x0A, 0, 0x80, {}, 1), 0x9000, "72"},
    {"GetPinInfoAdmin", apdu_ext(0x80, 0x14, 0, 0, {0x00, 0x01}, 3), 0x9000, "060601"},
    {"GetPinInfoUser", apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x01}, 3), 0x9000, "060601"},
    {"GetPinInfoShort", apdu_short(0x80, 0x14, 0, 1, {0x00, 0x01}, 3), 0x9000, "060601"},
    {"GetPinInfoBadType", apdu_ext(0x80, 0x14, 0, 2, {0x00, 0x01}, 3), 0x6A86, ""},
    {"GetPinInfoUnknownApp", apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x07}, 3), 0x6A88, ""},
    {"OpenProductApp", apdu_ext(0x80, 0x26, 0, 0, to_bytes("QuibexR5"), 10), 0x9000, "00000000000000000001"},
    {"OpenSessionApp", apdu_ext(0x80, 0x26, 0, 0, session_name, 10), 0x9000, "00000000000000000002"},
    {"OpenUnknownApp", apdu_ext(0x80, 0x26, 0, 0, to_bytes("Other"), 10), 0x6A88, ""},
    {"CloseApplication", apdu_ext(0x80, 0x28, 0, 0, {0x00, 0x01}, -1), 0x9000, ""},
    {"CloseUnknownApp", apdu_ext(0x80, 0x28, 0, 0, {0x00, 0x09}, -1), 0x6A88, ""},
    {"CloseAppWrongLength", apdu_ext(0x80, 0x28, 0, 0, {0x00, 0x01, 0x00}, -1), 0x6700, ""},
    {"FileInfoConfig", apdu_ext(0x80, 0x36, 0, 1, to_bytes("R5_Config"), 12), 0x9000,
     "000002e4000000ff00000001"},
    {"FileInfoSafe", apdu_ext(0x80, 0x36, 0, 1, to_bytes("R5_SafeStorage"), 12), 0x9000,
     "000010000000000100000001"},
    {"FileInfoUser", apdu_ext(0x80, 0x36, 0, 1, to_bytes("R5_UserStorage"), 12), 0x9000,
     "00002000000000ff00000010"},
    {"FileInfoSeed", apdu_ext(0x80, 0x36, 0, 1, to_bytes("R5_Seed"), 12), 0x9000, "000000200000000000000001"},
    {"FileInfoKey", apdu_ext(0x80, 0x36, 0, 1, to_bytes("R5_KEY"), 12), 0x9000, "000000200000000000000001"},
    {"FileInfoUnknownFile", apdu_ext(0x80, 0x36, 0, 1, to_bytes("R5_Nothing"), 12), 0x6A88, ""},
    {"FileInfoSessionApp", apdu_ext(0x80, 0x36, 0, 2, to_bytes("R5_Config"), 12), 0x6A88, ""},
    {"ReadConfigShort", apdu_short(0x80, 0x38, 0, 0, file_read_data("R5_Config", 0, 4), 4), 0x9000,
     "00000000"},
    {"ReadConfigExtended", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_Config", 736, 4), 4), 0x9000,
     "00000000"},
    {"ReadPastEndIsCut", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_Config", 738, 16), 16), 0x9000,
     "0000"},
    {"ReadOffsetBeyondFile", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_Config", 741, 1), 1), 0x6B00, ""},
    {"ReadKeyNever", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_KEY", 0, 32), 32), 0x6982, ""},
    {"ReadSeedNever", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_Seed", 0, 32), 32), 0x6982, ""},
    {"ReadSafeNeedsAdmin", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_SafeStorage", 0, 8), 8), 0x6982, ""},
    {"ReadTooLong", apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_UserStorage", 0, 1057), 1057), 0x6700, ""},
    {"GenRandomBadP1", apdu_ext(0x80, 0x50, 2, 0, {}, 8), 0x6A86, ""},
    {"GenRandomTooMany", apdu_ext(0x80, 0x50, 0, 0, {}, 1025), 0x6700, ""},
    {"GenRandomChallengeTooShortLe", apdu_ext(0x80, 0x50, 1, 0, {}, 8), 0x6700, ""},
    {"LedControlNeedsFourBytes", apdu_ext(0xC0, 0x40, 0, 1, {0x00, 0x4E, 0x20}, -1), 0x6700, ""},
    {"SetLabelTooLong", apdu_ext(0x80, 0x02, 0, 0, bytes(32, 'x'), -1), 0x6700, ""},
    {"AppExtendedInfo", apdu_ext(0xC0, 0x60, 0, 0, {0x00, 0x01}, -1), 0x9000, "0000000001000000"},
    {"OpenContainerOtherName", apdu_ext(0x80, 0x42, 0, 0, {0x00, 0x01, 'c', 'o', 'n'}, 2), 0x6A88, ""},
    {"DigestUpdateWithoutInit", apdu_ext(0x80, 0xB8, 0, 0, {1, 2, 3}, -1), 0x6985, ""},
    {"DigestFinalWithoutInit", apdu_ext(0x80, 0xBA, 0, 0, {}, 0), 0x6985, ""},
    {"DigestInitUnsupported", apdu_ext(0x80, 0xB4, 0, 0x80, {}, -1), 0x6A86, ""},
    {"DigestInitBadTail", apdu_ext(0x80, 0xB4, 0, 2, {1, 2, 3, 4, 5}, -1), 0x6A80, ""},
    {"DestroyUnknownKey", apdu_ext(0x80, 0xC4, 0, 0, {0, 1, 0, 1, 0, 9}, -1), 0x6A88, ""},
    {"SetKeyWithoutContainer",
     apdu_ext(0xC0, 0x12, 0, 0, bytes{0, 1, 0, 1, 0x80, 0, 2, 0x41} + bytes(32, 1), 0), 0x6A88, ""},
    {"VerifyPinWithoutChallenge", apdu_ext(0x80, 0x18, 0, 1, bytes{0, 1} + bytes(16, 0), -1), 0x6985, ""},
    {"VerifyPinWrongLength", apdu_ext(0x80, 0x18, 0, 1, bytes(17, 0), -1), 0x6700, ""},
    {"UnknownInstruction", apdu_ext(0x80, 0x70, 0, 0, {}, -1), 0x6D00, ""},
    {"UnknownClass", apdu_ext(0x00, 0x04, 0, 0, {}, 0), 0x6E00, ""},
    {"ClassOfAnotherCommand", apdu_ext(0x80, 0x0A, 0, 0x80, {}, 128), 0x6E00, ""},
    {"LcLargerThanData", bytes{0x80, 0x28, 0, 0, 5, 0x00, 0x01}, 0x6700, ""},
    {"ExtendedLcLargerThanData", bytes{0x80, 0x28, 0, 0, 0, 0, 9, 0x00, 0x01}, 0x6700, ""},
    {"ExtendedZeroLcWithData", bytes{0x80, 0x28, 0, 0, 0, 0, 0, 0x00, 0x01}, 0x6700, ""},
    {"HeaderTooShort", bytes{0x80, 0x04, 0}, 0x6700, ""},
};

// Mixes the token fixture with gtest's parameter interface, so each row runs as its own test with
// its own fixture and GetParam hands it the row.
class command_table : public token_fixture, public ::testing::WithParamInterface<command_case> {};

TEST_P(command_table, answers_as_a_token_does) {
    const command_case &c = GetParam();
    // The reply holds the data followed by the two-byte status word, and sw_of and data_of split
    // the two apart.
    bytes reply = s().run(c.apdu);
    // Asserted rather than expected: a reply shorter than two bytes has no status word, so the
    // checks below would have nothing to split and the test stops here.
    ASSERT_GE(reply.size(), 2u) << "no reply";
    EXPECT_EQ(sw_of(reply), c.sw);
    if (c.reply_hex != "*") {
        EXPECT_EQ(hex(data_of(reply)), c.reply_hex);
    }
}

// Test names come out as fresh_token/command_table.answers_as_a_token_does/ followed by the row's
// name, which is what a filter must match to run a single row.
INSTANTIATE_TEST_SUITE_P(fresh_token, command_table, ::testing::ValuesIn(command_cases), name_of);

using device_info = token_fixture;

// The device information is 226 bytes: zero-padded text fields of 64 bytes at 4 and 68 and of 32
// bytes at 132 and 164, version bytes at 196–199, and a big-endian 16-bit value in the last two
// bytes, here 1056.
TEST_F(device_info, carries_the_default_personalisation) {
    bytes r = s().get_dev_info();
    ASSERT_EQ(sw_of(r), 0x9000);
    bytes d = data_of(r);
    ASSERT_EQ(d.size(), 226u);
    // Reads one zero-padded field: strnlen stops at the first zero byte or at width, so a field
    // filled to its full width with no terminator still ends there instead of running into the
    // next field.
    auto text = [&](size_t off, size_t width) {
        return std::string(reinterpret_cast<const char *>(&d[off]),
                           strnlen(reinterpret_cast<const char *>(&d[off]), width));
    };
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(text(4, 64), "R5 Virtual");
    EXPECT_EQ(text(68, 64), "R5 Virtual");
    EXPECT_EQ(text(132, 32), "R5 Virtual Token");
    EXPECT_EQ(text(164, 32), "R5VT0001");
    // Bytes 196–199 hold the hardware and then the firmware version as major and minor bytes; the
    // versions test in durability_test.cpp sets 1.9 and 3.12 and reads back 01 09 03 0c.
    EXPECT_EQ(d[196], 2);
    EXPECT_EQ(d[197], 0);
    EXPECT_EQ(d[198], 1);
    EXPECT_EQ(d[199], 5);
    EXPECT_EQ((d[224] << 8) | d[225], 1056);
}

TEST_F(device_info, label_set_by_set_label_is_reported_and_kept) {
    bytes label = to_bytes("Desk token 31 characters long..");
    // 31 characters is the longest label that fits the 32-byte field at 132 with room for the zero
    // at 163 checked below; SetLabelTooLong shows that 32 are refused. The restart and reconnect
    // show the label is kept across a restart of the token.
    ASSERT_EQ(label.size(), 31u);
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x80, 0x02, 0, 0, label, -1))), 0x9000);
    vt_.restart();
    reconnect();
    bytes d = data_of(s().get_dev_info());
    ASSERT_EQ(d.size(), 226u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[132]), 31), "Desk token 31 characters long..");
    EXPECT_EQ(d[163], 0);
}

TEST_F(device_info, gen_random_gives_the_count_asked_and_fresh_bytes) {
    bytes a = s().gen_random(1024);
    bytes b = s().gen_random(1024);
    ASSERT_EQ(sw_of(a), 0x9000);
    // 1024 data bytes plus the two-byte status word make 1026; 1024 is the largest count accepted,
    // since GenRandomTooMany refuses 1025.
    ASSERT_EQ(a.size(), 1026u);
    ASSERT_EQ(b.size(), 1026u);
    // Two equal 1024-byte draws from a random source are practically impossible, so equality would
    // mean the bytes were not freshly drawn.
    EXPECT_NE(a, b);
    // With a second argument of 1, a count of 16 is accepted, whereas the table's P1 1 row asking
    // for 8 is refused.
    bytes c = s().gen_random(16, 1);
    EXPECT_EQ(sw_of(c), 0x9000);
    EXPECT_EQ(c.size(), 18u);
}

TEST_F(device_info, short_and_extended_encodings_read_the_same_bytes) {
    bytes data(40);
    // The cast wraps each value modulo 256: i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // The write to R5_Config below follows an administrator verification; a second argument of 0
    // selects that PIN, as the --admin-pin check in durability_test.cpp also shows.
    bytes admin = s().verify_pin(1, 0, "87654321");
    ASSERT_EQ(sw_of(admin), 0x9000);
    ASSERT_EQ(sw_of(s().write_file(1, "R5_Config", 100, data)), 0x9000);
    bytes shortr = s().run(apdu_short(0x80, 0x38, 0, 0, file_read_data("R5_Config", 100, 40), 40));
    bytes extr = s().run(apdu_ext(0x80, 0x38, 0, 0, file_read_data("R5_Config", 100, 40), 40));
    EXPECT_EQ(sw_of(shortr), 0x9000);
    EXPECT_EQ(data_of(shortr), data);
    // Whole replies must match, status words included, so the two encodings may differ only in how
    // the command is framed and never in what comes back.
    EXPECT_EQ(shortr, extr);
}

}  // namespace
}  // namespace r5::test
