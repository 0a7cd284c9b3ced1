// Frame building, chunk planning and the reply checks as pure functions,
// including random frames that must never be copied past a buffer.
#include <random>

#include <gtest/gtest.h>

#include "device/hid_frame.h"

namespace r5 {
namespace {

// For each length up to hid_chunked_frame_max the chunk count is (len + 62) / 63, so 127 gives 3
// chunks of 63, 63 and 1. Each header holds the byte count in its low six bits, 0x80 only on the
// first chunk and 0x40 only on the last; offsets follow on without gaps.
TEST(HidChunkPlan, EveryFrameLengthIsCoveredExactlyOnce) {
    chunk_plan plan[40];
    for (size_t len = 1; len <= hid_chunked_frame_max; ++len) {
        size_t chunks = hid_plan_chunks(len, plan, 40);
        ASSERT_EQ(chunks, (len + 62) / 63) << len;
        size_t covered = 0;
        for (size_t i = 0; i < chunks; ++i) {
            ASSERT_EQ(plan[i].offset, covered) << len;
            ASSERT_EQ(plan[i].header & 0x3F, plan[i].count) << len;
            ASSERT_EQ((plan[i].header & 0x80) != 0, i == 0) << len;
            ASSERT_EQ((plan[i].header & 0x40) != 0, i == chunks - 1) << len;
            covered += plan[i].count;
        }
        ASSERT_EQ(covered, len);
    }
    // Length 64 needs two chunks, but only one plan slot is given.
    EXPECT_EQ(hid_plan_chunks(64, plan, 1), 0u);  // plan too small: refused
}

// A 3-byte command makes a 26-byte frame: FE 01, zeros, bytes 16 to 17 holding 3 + 3 = 6
// little-endian, sequence 0x42 at 19, tag 0x12 at 20, and the command length 00 03 big-endian at
// 21 to 22. An output of 25 bytes or a null command with nonzero length gives 0; a null command of
// length 0 gives the 23-byte header alone. A raw frame is a 20-byte header plus data, so 23 here;
// a null block or 22 bytes of output gives 0.
TEST(HidFrameBuild, CommandFrameBoundsAndLayout) {
    uint8_t out[hid_chunked_frame_max];
    uint8_t cmd[3] = {0xA1, 0xB2, 0xC3};
    ASSERT_EQ(hid_build_command_frame(cmd, 3, 0x42, out, sizeof(out)), 26u);
    const uint8_t head[23] = {0xFE, 0x01, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0,
                              0,    0,    0, 0, 6, 0, 0, 0x42, 0x12, 0, 3};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 23), std::vector<uint8_t>(head, head + 23));
    EXPECT_EQ(out[23], 0xA1);
    EXPECT_EQ(out[25], 0xC3);
    EXPECT_EQ(hid_build_command_frame(cmd, 3, 1, out, 25), 0u);
    EXPECT_EQ(hid_build_command_frame(nullptr, 3, 1, out, sizeof(out)), 0u);
    EXPECT_EQ(hid_build_command_frame(nullptr, 0, 1, out, sizeof(out)), 23u);
    uint8_t block[16] = {1};
    EXPECT_EQ(hid_build_raw_frame(block, cmd, 3, out, sizeof(out)), 23u);
    EXPECT_EQ(hid_build_raw_frame(nullptr, cmd, 3, out, sizeof(out)), 0u);
    EXPECT_EQ(hid_build_raw_frame(block, cmd, 3, out, 22), 0u);
}

// A fixed seed makes every round repeat. On success the reply fits the caller's capacity and, with
// its 23-byte header (20 for raw), within the bytes read; on failure len is left at capacity.
TEST(HidReplyCheck, RandomFramesNeverOverrunTheCallersBuffer) {
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> frame(static_cast<size_t>(rng() % 200));
        for (uint8_t &b : frame)
            b = static_cast<uint8_t>(byte(rng));
        // Bias towards frames that pass the early checks.
        if (frame.size() > 22 && (rng() & 1)) {
            frame[0] = 0xAA;
            frame[2] = static_cast<uint8_t>(rng() % 64);
            frame[3] = 0;
            frame[19] = 0;
            frame[20] = 0x12;
            frame[21] = 0;
        }
        // Copies at most cap bytes, as a real read would, and always reports success.
        auto reader = [&frame](uint8_t *buf, size_t cap, size_t *got) {
            size_t n = std::min(cap, frame.size());
            std::copy(frame.begin(), frame.begin() + static_cast<long>(n), buf);
            *got = n;
            return 0;
        };
        size_t capacity = rng() % 64;
        std::vector<uint8_t> out(capacity + 1);  // never a null buffer
        size_t len = capacity;
        int rc = hid_receive_reply(reader, 7, hid_chunked_frame_limit, out.data(), &len);
        if (rc == 0) {
            ASSERT_LE(len, capacity);
            ASSERT_LE(len + 23, frame.size());
        } else {
            ASSERT_EQ(len, capacity);
        }
        len = capacity;
        rc = hid_receive_raw(reader, hid_chunked_frame_limit, out.data(), &len);
        if (rc == 0) {
            ASSERT_LE(len, capacity);
            ASSERT_LE(len + 20, frame.size());
        }
    }
}

// The reader's code 1 is passed back unchanged, but a null length gives hid_rx_too_small even
// though the read would fail.
TEST(HidReplyCheck, ReadFailureIsPassedOn) {
    auto failing = [](uint8_t *, size_t, size_t *) { return 1; };
    uint8_t out[8];
    size_t len = sizeof(out);
    EXPECT_EQ(hid_receive_reply(failing, 1, hid_chunked_frame_limit, out, &len), 1);
    EXPECT_EQ(hid_receive_raw(failing, hid_chunked_frame_limit, out, &len), 1);
    EXPECT_EQ(hid_receive_reply(failing, 1, hid_chunked_frame_limit, out, nullptr), hid_rx_too_small);
}

// current() is 0 before the first next(); next() counts 1 to 255 and then wraps to 1, so the 600
// steps wrap twice without ever giving 0.
TEST(HidSequence, AdvancesThroughOneTo255) {
    hid_sequence seq;
    EXPECT_EQ(seq.current(), 0);
    uint8_t prev = 0;
    for (int i = 0; i < 600; ++i) {
        uint8_t next = seq.next();
        ASSERT_NE(next, 0);
        ASSERT_EQ(next, prev == 255 ? 1 : prev + 1);
        ASSERT_EQ(seq.current(), next);
        prev = next;
    }
}

}  // namespace
}  // namespace r5
