// The message codec: sizes per operation and bounded field access.
#include <gtest/gtest.h>

#include <cstring>

#include "device/rpc_message.h"

namespace r5::rpc {
namespace {

// Operations 1000 to 1005 use 2096-byte messages and 1007 to 1008 use 16420-byte ones, while 1006
// and every code outside that range yield 0.
TEST(rpc_message, SizePerOperation) {
    struct {
        uint32_t op;
        size_t size;
    } table[] = {{1000, 2096}, {1001, 2096}, {1002, 2096},   {1003, 2096},  {1004, 2096},
                 {1005, 2096}, {1006, 0},    {1007, 16420},  {1008, 16420}, {999, 0},
                 {1009, 0},    {0, 0},       {0xFFFFFFFF, 0}};
    for (const auto &row : table)
        EXPECT_EQ(row.size, message_size(row.op)) << row.op;
}

TEST(rpc_message, LayoutFitsTheMessages) {
    EXPECT_EQ(2072u, command_max);
    EXPECT_EQ(16384u, raw_max);
    // The path-entry array ends exactly at small_size, and the open handle sits directly after the
    // path field.
    EXPECT_EQ(small_size, off_paths + paths_max * path_entry);
    EXPECT_EQ(off_open_handle, off_path + path_field);
}

TEST(rpc_message, BeginWritesMagicAndCodeAndZeroesTheRest) {
    uint8_t msg[small_size];
    // Filling the buffer with 0xEE first shows that begin itself clears every byte after the
    // 8-byte header, rather than relying on a zeroed buffer.
    std::memset(msg, 0xEE, sizeof msg);
    begin(msg, sizeof msg, op_transmit);
    EXPECT_EQ(0, std::memcmp(msg, "xbiq", 4));
    EXPECT_EQ(op_transmit, get_u32(msg, sizeof msg, off_op));
    // 1005 is 0x03ED, so it is stored low byte first as ED 03.
    EXPECT_EQ(0xED, msg[4]);  // 1005 little-endian
    EXPECT_EQ(0x03, msg[5]);
    for (size_t i = 8; i < sizeof msg; ++i)
        ASSERT_EQ(0, msg[i]) << i;
    EXPECT_TRUE(has_magic(msg, sizeof msg));
    msg[3] = 'Q';
    EXPECT_FALSE(has_magic(msg, sizeof msg));
}

TEST(rpc_message, FieldsOutsideTheMessageAreNeitherReadNorWritten) {
    uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // With 8 bytes, offset 4 is the last complete 32-bit field (4 + 4 = 8); offsets 5 and SIZE_MAX
    // - 1 must read as 0.
    EXPECT_EQ(0x08070605u, get_u32(msg, sizeof msg, 4));
    EXPECT_EQ(0u, get_u32(msg, sizeof msg, 5));
    EXPECT_EQ(0u, get_u32(msg, sizeof msg, SIZE_MAX - 1));
    EXPECT_FALSE(put_u32(msg, sizeof msg, 6, 0xFFFFFFFF));
    EXPECT_FALSE(put_u32(msg, sizeof msg, SIZE_MAX, 0xFFFFFFFF));
    // Both rejected writes leave the message untouched, so byte 6 still holds its initial 7.
    EXPECT_EQ(7, msg[6]);
    EXPECT_TRUE(put_u32(msg, sizeof msg, 0, 0xA1B2C3D4));
    EXPECT_EQ(0xD4, msg[0]);
    EXPECT_EQ(0xA1, msg[3]);
}

TEST(rpc_message, TextLengthStopsAtFieldEnd) {
    uint8_t msg[32] = {};
    std::memcpy(msg + 4, "abc", 3);
    // The count stops at the first NUL but never runs past the 8-byte field; a field that starts
    // at 30 cannot fit in 32 bytes, so it counts 0.
    EXPECT_EQ(3u, text_len(msg, sizeof msg, 4, 8));
    std::memset(msg + 4, 'z', 8);
    EXPECT_EQ(8u, text_len(msg, sizeof msg, 4, 8));   // no NUL within the field
    EXPECT_EQ(0u, text_len(msg, sizeof msg, 30, 8));  // field beyond the message
}

}  // namespace
}  // namespace r5::rpc
