// Bounds of the reset record and the exchange's host-side codec that the
// exports cannot reach with the tokens at hand (names reported by the
// device layer are at most 31 characters).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api/reset_codec.h"

using namespace r5::api;

// The uid field holds 31 characters and a NUL, so a 31-character uid is copied whole and the byte
// at offset +31 must be the terminator.
TEST(ApiResetCodec, RecordTakesUidsUpTo31Characters) {
    uint8_t r[16] = {1}, n[16] = {2};
    uint8_t record[reset_record_size];
    std::string ok_uid(31, 'U');
    ASSERT_EQ(build_reset_record(r, n, ok_uid.c_str(), "info", "stamp", record), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + reset_uid_offset)), ok_uid);
    EXPECT_EQ(record[reset_uid_offset + 31], 0);

    std::string long_uid(32, 'U');
    // Prefilling with 0xEE lets the test see whether the refused call touched the record at all.
    std::memset(record, 0xEE, sizeof record);
    // With 32 characters no room is left for the terminator, so the builder returns a nonzero
    // status instead of cutting the uid.
    EXPECT_EQ(build_reset_record(r, n, long_uid.c_str(), "info", "stamp", record), 0x0A000006u);
    EXPECT_EQ(record[0], 0xEE);  // nothing written
}

TEST(ApiResetCodec, RecordCutsUserInformationAndKeepsTerminators) {
    uint8_t r[16], n[16];
    std::memset(r, 0xA1, 16);
    std::memset(n, 0xB2, 16);
    uint8_t record[reset_record_size];
    std::string info(80, 'i');
    ASSERT_EQ(build_reset_record(r, n, "R5VT0001", info.c_str(), "2026-01-02 03:04:05", record), 0u);
    EXPECT_EQ(std::memcmp(record, r, 16), 0);
    EXPECT_EQ(std::memcmp(record + 16, n, 16), 0);
    // Unlike the uid, an over-long user information is cut to 31 characters plus NUL rather than
    // refused.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + reset_info_offset)), std::string(31, 'i'));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + reset_time_offset)), "2026-01-02 03:04:05");
}

TEST(ApiResetCodec, TimeStampShape) {
    char stamp[reset_field_size];
    // Filling with 'x' first means a length of 19 proves the function wrote its own terminator at
    // index 19.
    std::memset(stamp, 'x', sizeof stamp);
    format_time_stamp(stamp);
    ASSERT_EQ(std::strlen(stamp), 19u);
    for (size_t i : {4u, 7u})
        EXPECT_EQ(stamp[i], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp[16], ':');
}

TEST(ApiResetCodec, KeysFromTheClearRandom) {
    uint8_t r[16];
    for (int i = 0; i < 16; ++i)
        r[i] = static_cast<uint8_t>(0x30 + i);
    uint8_t key[tdes_key_size];
    make_request_key(r, key);
    // The request key is the clear random followed by the fixed eight ASCII characters.
    EXPECT_EQ(std::memcmp(key, r, 16), 0);
    EXPECT_EQ(std::memcmp(key + 16, "40718253", 8), 0);
    make_response_key(r, key);
    EXPECT_EQ(std::memcmp(key, r, 16), 0);
    // The response key repeats the first 8 bytes of the random as its last 8 bytes, so key+16
    // equals r[0..7].
    EXPECT_EQ(std::memcmp(key + 16, r, 8), 0);
}
