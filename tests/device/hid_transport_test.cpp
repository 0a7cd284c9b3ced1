// The HID classes against a scripted in-process token: chunk headers,
// frame layout, sequence numbers, reply checks and every length bound.
#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "inproc_fixture.h"
#include "device/device_winhid.h"
#include "device/device_winhid_hs.h"
#include "device/hid_frame.h"
#include "scripted_device.h"

namespace r5 {
namespace {

using test::hid_script;
using test::msg_bytes;
using test::reply_frame;

// The same path serves the scripted token and opens the device objects.
const char hid_path[] = "hid#vid_7d3e&pid_4e9d#t1";

// Reads the big-endian command length at bytes 21 and 22 and returns that many bytes from 23; for
// example 01 2C gives 300.
msg_bytes command_of(const msg_bytes &frame) {
    size_t n = static_cast<size_t>(frame[21]) << 8 | frame[22];
    return msg_bytes(frame.data() + 23, frame.data() + 23 + n);
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on, which shows up any shifted
// or dropped byte.
msg_bytes pattern(size_t n, uint8_t seed = 1) {
    msg_bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

class HidTest : public test::inproc_fixture {
protected:
    // Serves the token with the given frame handler and opens a device
    // object of class Dev on it.
    template <class Dev> std::unique_ptr<Dev> start(hid_script::mode m, hid_script::frame_handler h) {
        // hid_script splits or joins reports per mode, so chunked serves device_winhid_hs and
        // whole serves device_winhid.
        token_ = std::make_unique<test::scripted_device>(devices(), hid_path, hid_script(m, std::move(h)));
        auto dev = std::make_unique<Dev>(hid_path);
        EXPECT_EQ(dev->open(), 0);
        return dev;
    }
    // Output reports received (report id first), once at least `expect` arrived.
    std::vector<msg_bytes> out_reports(size_t expect = 0) const {
        // With expect 0 there is no wait for a count, so only reports already delivered are
        // returned. Byte 0 of each bus message is dropped.
        EXPECT_TRUE(token_->wait_received(test::bus_out_report, expect));
        std::vector<msg_bytes> out;
        for (const msg_bytes &m : token_->received(test::bus_out_report))
            out.emplace_back(m.begin() + 1, m.end());
        return out;
    }
    // Answers every command with the command's own bytes and 90 00.
    static std::vector<msg_bytes> echo(const msg_bytes &frame) {
        // The reply frame carries the command's sequence byte 19 so the device accepts it as
        // current.
        msg_bytes reply = command_of(frame);
        reply.push_back(0x90);
        reply.push_back(0x00);
        return {reply_frame(frame[19], reply)};
    }

    std::unique_ptr<test::scripted_device> token_;
};

// The sequence number of a HID device object's latest command frame.
uint8_t sequence_of(const device_base &dev) {
    // Tries device_winhid first; otherwise the reference cast to device_winhid_hs throws
    // std::bad_cast for any other class.
    if (auto *whole = dynamic_cast<const device_winhid *>(&dev))
        return whole->last_sequence();
    return dynamic_cast<const device_winhid_hs &>(dev).last_sequence();
}

// headers lists the chunk header byte expected in each output report, in order.
struct chunk_case {
    size_t command_len;
    std::vector<uint8_t> headers;
};

class ChunkHeaders : public HidTest, public ::testing::WithParamInterface<chunk_case> {};

// Each report is 65 bytes: report id 0, chunk header, up to 63 frame bytes and zero fill. The
// rebuilt frame has command + 3 little-endian at 16 to 17, a nonzero sequence equal to
// last_sequence() at 19, tag 0x12 at 20 and the command length big-endian at 21 to 22.
TEST_P(ChunkHeaders, CommandIsCutInto63ByteChunks) {
    const chunk_case &c = GetParam();
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked,
                                       [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    msg_bytes cmd = pattern(c.command_len);
    ASSERT_EQ(dev->send(cmd.data(), cmd.size()), 0);
    std::vector<msg_bytes> reports = out_reports(c.headers.size());
    ASSERT_EQ(reports.size(), c.headers.size());
    msg_bytes frame;
    for (size_t i = 0; i < reports.size(); ++i) {
        ASSERT_EQ(reports[i].size(), 65u);
        EXPECT_EQ(reports[i][0], 0) << "report id";
        EXPECT_EQ(reports[i][1], c.headers[i]) << "chunk " << i;
        size_t n = reports[i][1] & 0x3F;
        frame.insert(frame.end(), reports[i].data() + 2, reports[i].data() + 2 + n);
        for (size_t j = 2 + n; j < 65; ++j)
            EXPECT_EQ(reports[i][j], 0) << "zero fill";
    }
    ASSERT_EQ(frame.size(), c.command_len + 23);
    EXPECT_EQ(frame[0], 0xFE);
    EXPECT_EQ(frame[1], 0x01);
    for (size_t i = 2; i < 16; ++i)
        EXPECT_EQ(frame[i], 0);
    EXPECT_EQ(frame[16] | frame[17] << 8, static_cast<int>(c.command_len + 3));
    EXPECT_EQ(frame[18], 0);
    EXPECT_EQ(frame[19], sequence_of(*dev));
    EXPECT_NE(frame[19], 0);
    EXPECT_EQ(frame[20], 0x12);
    EXPECT_EQ(frame[21] << 8 | frame[22], static_cast<int>(c.command_len));
    EXPECT_EQ(command_of(frame), cmd);
}

// 40 bytes make a 63-byte frame: 0x80 | 0x40 | 63 = 0xFF. 104 bytes make 127: 0xBF, 0x3F, then
// 0x41 for the last single byte. An empty command is the 23-byte header alone: 0xC0 | 23 = 0xD7.
INSTANTIATE_TEST_SUITE_P(Table, ChunkHeaders,
                         ::testing::Values(chunk_case{40, {0xFF}},               // 63 bytes
                                           chunk_case{103, {0xBF, 0x7F}},        // 126 bytes
                                           chunk_case{104, {0xBF, 0x3F, 0x41}},  // 127 bytes
                                           chunk_case{0, {0xD7}},                // 23 bytes
                                           chunk_case{41, {0xBF, 0x41}}),
                         [](const auto &i) { return "command" + std::to_string(i.param.command_len); });

// The whole class sends one 1093-byte report, report id plus 1092 frame bytes, so every frame
// offset is shifted by one and all bytes after the command are zero.
TEST_F(HidTest, WholeFrameIsOneZeroFilledReport) {
    auto dev = start<device_winhid>(hid_script::mode::whole,
                                    [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    msg_bytes cmd = pattern(7);
    ASSERT_EQ(dev->send(cmd.data(), cmd.size()), 0);
    std::vector<msg_bytes> reports = out_reports(1);
    ASSERT_EQ(reports.size(), 1u);
    const msg_bytes &r = reports[0];
    ASSERT_EQ(r.size(), 1093u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0xFE);
    EXPECT_EQ(r[2], 0x01);
    EXPECT_EQ(r[17], 10);  // payload length 7 + 3, little-endian
    EXPECT_EQ(r[18], 0);
    EXPECT_EQ(r[20], sequence_of(*dev));
    EXPECT_EQ(r[21], 0x12);
    EXPECT_EQ(r[22], 0);
    EXPECT_EQ(r[23], 7);
    EXPECT_EQ(msg_bytes(r.begin() + 24, r.begin() + 31), cmd);
    for (size_t i = 31; i < r.size(); ++i)
        ASSERT_EQ(r[i], 0) << i;
}

struct bound_case {
    bool whole;
    size_t command_len;
    bool accepted;
    size_t reports;
};

class CommandBounds : public HidTest, public ::testing::WithParamInterface<bound_case> {};

TEST_P(CommandBounds, LongestCommandThatFitsTheFrame) {
    const bound_case &c = GetParam();
    auto none = [](const msg_bytes &) { return std::vector<msg_bytes>{}; };
    // Either class is driven through device_base so one test body covers both.
    std::unique_ptr<device_base> dev;
    if (c.whole)
        dev = start<device_winhid>(hid_script::mode::whole, none);
    else
        dev = start<device_winhid_hs>(hid_script::mode::chunked, none);
    uint8_t before = sequence_of(*dev);
    msg_bytes cmd = pattern(c.command_len);
    EXPECT_EQ(dev->send(cmd.data(), cmd.size()), c.accepted ? 0 : 1);
    EXPECT_EQ(out_reports(c.reports).size(), c.reports);
    // The sequence advances only for an accepted command; a refused one sends no report.
    EXPECT_EQ(sequence_of(*dev) != before, c.accepted);
    EXPECT_EQ(dev->max_command_length(), c.whole ? 1069u : 2025u);
}

// 1069 = 1092 - 23 fills one whole report. 2025 = 2048 - 23 takes 33 chunks, since 2048 / 63
// rounds up to 33. One byte more is refused on either class.
INSTANTIATE_TEST_SUITE_P(Table, CommandBounds,
                         ::testing::Values(bound_case{true, 1069, true, 1}, bound_case{true, 1070, false, 0},
                                           bound_case{false, 2025, true, 33},
                                           bound_case{false, 2026, false, 0}),
                         [](const auto &i) {
                             return std::string(i.param.whole ? "whole" : "chunked") +
                                    std::to_string(i.param.command_len);
                         });

// 254 sends bring the counter to 254, then three more give 255, 1 and 2. A second object opened on
// the same path starts at 0 and gives 1 on its first send, so each object counts on its own.
TEST_F(HidTest, SequenceWrapsFrom255To1AndEachDeviceHasItsOwn) {
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked,
                                       [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    // Another device object of the same class, with a counter of its own.
    auto other = std::make_unique<device_winhid_hs>(hid_path);
    ASSERT_EQ(other->open(), 0);
    uint8_t cmd[1] = {0x55};
    size_t sent = 0;
    while (dev->last_sequence() != 254) {
        ASSERT_EQ(dev->send(cmd, 1), 0);
        ++sent;
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dev->send(cmd, 1), 0);
        ++sent;
    }
    std::vector<msg_bytes> reports = out_reports(sent);
    ASSERT_EQ(reports.size(), sent);
    ASSERT_GE(reports.size(), 3u);
    // Each 24-byte frame is one chunk: sequence at report offset 2 + 19.
    EXPECT_EQ(reports[reports.size() - 3][21], 255);
    EXPECT_EQ(reports[reports.size() - 2][21], 1);
    EXPECT_EQ(reports[reports.size() - 1][21], 2);
    for (const msg_bytes &r : reports)
        EXPECT_NE(r[21], 0) << "0 is never sent";
    EXPECT_EQ(other->last_sequence(), 0) << "untouched by the first device's sends";
    ASSERT_EQ(other->send(cmd, 1), 0);
    EXPECT_EQ(other->last_sequence(), 1);
}

// A 300-byte command comes back as 302 bytes, itself plus 90 00. The device and token are reset at
// the end of each pass so the next class gets a fresh token at the same path.
TEST_F(HidTest, TransmitRoundTripsOnBothClasses) {
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole" : "chunked");
        std::unique_ptr<device_base> dev;
        if (whole)
            dev = start<device_winhid>(hid_script::mode::whole, echo);
        else
            dev = start<device_winhid_hs>(hid_script::mode::chunked, echo);
        msg_bytes cmd = pattern(300, 9);
        msg_bytes reply(400, 0xEE);
        size_t len = reply.size();
        ASSERT_EQ(dev->transmit(cmd.data(), cmd.size(), reply.data(), &len), 0);
        ASSERT_EQ(len, 302u);
        EXPECT_EQ(msg_bytes(reply.begin(), reply.begin() + 300), cmd);
        EXPECT_EQ(reply[300], 0x90);
        EXPECT_EQ(reply[301], 0x00);
        dev.reset();
        token_.reset();
    }
}

// Replies with the given frames (their sequence byte patched when seq_patch
// says so: >= 0 offsets from the command's own number).
struct staged_reply {
    int seq_delta;  // added to the command's sequence; -1000 means "send 0"
    // The reply payload, framed by reply_frame with the patched sequence.
    msg_bytes reply;
};

// One reply frame per stage, all sent in order for a single command.
std::vector<msg_bytes> staged(const msg_bytes &frame, const std::vector<staged_reply> &stages) {
    std::vector<msg_bytes> out;
    for (const staged_reply &s : stages) {
        // Earlier numbers count back through 255..1, never through 0.
        int back = ((frame[19] - 1 + s.seq_delta) % 255 + 255) % 255 + 1;
        uint8_t seq = s.seq_delta == -1000 ? 0 : static_cast<uint8_t>(back);
        out.push_back(reply_frame(seq, s.reply));
    }
    return out;
}

struct stale_case {
    const char *name;
    std::vector<staged_reply> stages;
    msg_bytes expected;
};

class StaleSequence : public HidTest, public ::testing::WithParamInterface<stale_case> {};

// transmit must return the frame carrying the command's own number, or 0, after dropping earlier
// numbered frames.
TEST_P(StaleSequence, StaleRepliesAreSkippedUpToTwice) {
    const stale_case &c = GetParam();
    std::vector<staged_reply> stages = c.stages;
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked,
                                       [stages](const msg_bytes &f) { return staged(f, stages); });
    uint8_t cmd[2] = {0x80, 0x50};
    uint8_t reply[64] = {};
    size_t len = sizeof(reply);
    ASSERT_EQ(dev->transmit(cmd, 2, reply, &len), 0);
    EXPECT_EQ(msg_bytes(reply, reply + len), c.expected);
}

// Up to two frames with earlier numbers are dropped before the current one is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, StaleSequence,
    ::testing::Values(stale_case{"current", {{0, {1, 0x90, 0}}}, {1, 0x90, 0}},
                      stale_case{"zero_accepted", {{-1000, {2, 0x90, 0}}}, {2, 0x90, 0}},
                      stale_case{"one_stale", {{-1, {9, 9}}, {0, {3, 0x90, 0}}}, {3, 0x90, 0}},
                      stale_case{"two_stale", {{-1, {9, 9}}, {-2, {8, 8}}, {0, {4, 0x90, 0}}}, {4, 0x90, 0}},
                      // The third frame is examined whatever its sequence byte.
                      stale_case{
                          "three_stale", {{-1, {9, 9}}, {-2, {8, 8}}, {-3, {7, 7}}, {0, {5}}}, {7, 7}}),
    [](const ::testing::TestParamInfo<stale_case> &i) { return std::string(i.param.name); });

// A reply frame of the given bytes, sent whatever the command was.
hid_script::frame_handler fixed(const msg_bytes &frame) {
    // Sequence 0xFF in byte 19 is replaced by the command's number so the frame matches whatever
    // number the device used; other values go out unchanged.
    return [frame](const msg_bytes &cmd) {
        msg_bytes f = frame;
        if (f.size() > 19 && f[19] == 0xFF)
            f[19] = cmd[19];
        return std::vector<msg_bytes>{f};
    };
}

// reply_len pattern bytes seeded 3, so successful copies can be checked byte for byte.
msg_bytes good_reply(size_t reply_len) {
    msg_bytes f = reply_frame(0xFF, pattern(reply_len, 3));  // 0xFF: take the command's number
    return f;
}

struct reply_case {
    const char *name;
    bool whole;
    std::function<msg_bytes()> frame;
    size_t capacity;
    int expected;
};

class ReplyChecks : public HidTest, public ::testing::WithParamInterface<reply_case> {};

// One byte is sent first so a reply is waiting. On failure len and all capacity + 8 bytes of 0xCC
// stay untouched; on success len is the big-endian reply length at 21 to 22.
TEST_P(ReplyChecks, ResultCode) {
    const reply_case &c = GetParam();
    msg_bytes frame = c.frame();
    std::unique_ptr<device_base> dev;
    if (c.whole)
        dev = start<device_winhid>(hid_script::mode::whole, fixed(frame));
    else
        dev = start<device_winhid_hs>(hid_script::mode::chunked, fixed(frame));
    uint8_t cmd[1] = {0};
    ASSERT_EQ(dev->send(cmd, 1), 0);
    msg_bytes buf(c.capacity + 8, 0xCC);
    size_t len = c.capacity;
    EXPECT_EQ(dev->receive(buf.data(), &len), c.expected);
    if (c.expected != 0) {
        EXPECT_EQ(len, c.capacity) << "length untouched on failure";
        for (uint8_t b : buf)
            ASSERT_EQ(b, 0xCC) << "nothing copied on failure";
    } else {
        size_t n = static_cast<size_t>(frame[21]) << 8 | frame[22];
        EXPECT_EQ(len, n);
        msg_bytes sent = frame;
        sent.resize(std::max(sent.size(), 23 + n), 0);  // a whole-frame report is zero-filled
        EXPECT_EQ(msg_bytes(buf.data(), buf.data() + n), msg_bytes(sent.data() + 23, sent.data() + 23 + n));
        EXPECT_EQ(buf[n], 0xCC) << "nothing written past the reply";
    }
}

// Writes the frame length little-endian into bytes 2 and 3; 1077 becomes 35 04.
msg_bytes with_frame_length(msg_bytes f, uint16_t len) {
    f[2] = static_cast<uint8_t>(len);
    f[3] = static_cast<uint8_t>(len >> 8);
    return f;
}

// Zeroing byte 0 fails with 2 unless byte 1 is 0xAA. A frame length over 1076 (whole) or 1092
// (chunked) gives 3, a tag other than 0x12 gives 5, a reply longer than the buffer gives 6 and a
// reply past the bytes received gives 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyChecks,
    ::testing::Values(reply_case{"marker_byte0", false, [] { return good_reply(4); }, 16, 0},
                      reply_case{"marker_byte1", false,
                                 [] {
                                     msg_bytes f = good_reply(4);
                                     f[0] = 0x00;
                                     f[1] = 0xAA;
                                     return f;
                                 },
                                 16, 0},
                      reply_case{"no_marker", false,
                                 [] {
                                     msg_bytes f = good_reply(4);
                                     f[0] = 0x00;
                                     return f;
                                 },
                                 16, 2},
                      reply_case{"whole_frame_length_1076", true,
                                 [] { return with_frame_length(good_reply(4), 1076); }, 16, 0},
                      reply_case{"whole_frame_length_1077", true,
                                 [] { return with_frame_length(good_reply(4), 1077); }, 16, 3},
                      reply_case{"chunked_frame_length_1092", false,
                                 [] { return with_frame_length(good_reply(4), 1092); }, 16, 0},
                      reply_case{"chunked_frame_length_1093", false,
                                 [] { return with_frame_length(good_reply(4), 1093); }, 16, 3},
                      reply_case{"tag_not_12", false,
                                 [] {
                                     msg_bytes f = good_reply(4);
                                     f[20] = 0x13;
                                     return f;
                                 },
                                 16, 5},
                      reply_case{"reply_fills_buffer", false, [] { return good_reply(16); }, 16, 0},
                      reply_case{"reply_over_buffer", false, [] { return good_reply(17); }, 16, 6},
                      reply_case{"whole_reply_over_buffer", true, [] { return good_reply(100); }, 99, 6},
                      reply_case{"reply_past_chunked_bytes", false,
                                 [] {
                                     msg_bytes f = good_reply(4);
                                     f[21] = 0;
                                     f[22] = 5;  // one byte more than the frame carries
                                     return f;
                                 },
                                 64, 4},
                      // A whole-frame report always carries 1092 frame bytes: a reply may
                      // use all 1069 after the header, not one more.
                      reply_case{"whole_reply_1069", true,
                                 [] {
                                     msg_bytes f = good_reply(4);
                                     f[21] = 1069 >> 8;
                                     f[22] = 1069 & 0xFF;
                                     return f;
                                 },
                                 2048, 0},
                      reply_case{"whole_reply_1070", true,
                                 [] {
                                     msg_bytes f = good_reply(4);
                                     f[21] = 1070 >> 8;
                                     f[22] = 1070 & 0xFF;
                                     return f;
                                 },
                                 2048, 4}),
    [](const ::testing::TestParamInfo<reply_case> &i) { return std::string(i.param.name); });

// Forty 65-byte reports, only the first flagged as start and none as last. With count 63 they
// carry 2520 bytes, past 2048; with count 0 they carry none. Both end in 4 with len left at the
// buffer size.
TEST_F(HidTest, ChunkedReplyThatDoesNotEndWithin2048BytesIsRefused) {
    for (uint8_t count : {uint8_t{63}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(count));
        auto endless = [count](const msg_bytes &) {
            std::vector<msg_bytes> out;
            for (int i = 0; i < 40; ++i) {
                msg_bytes r(65, 0xAA);
                r[0] = 0;
                r[1] = static_cast<uint8_t>(count | (i == 0 ? 0x80 : 0));
                out.push_back(test::in_report(r));
            }
            return out;
        };
        // The capability answer gives report sizes of 65; every command is answered with the forty
        // input reports.
        token_ = std::make_unique<test::scripted_device>(devices(), hid_path, [endless](const msg_bytes &m) {
            if (m[0] == test::bus_get_caps)
                return std::vector<msg_bytes>{test::caps_answer(65, 65, 65)};
            if (m[0] == test::bus_out_report)
                return endless(m);
            return std::vector<msg_bytes>{};
        });
        device_winhid_hs dev(hid_path);
        ASSERT_EQ(dev.open(), 0);
        uint8_t cmd[1] = {0};
        ASSERT_EQ(dev.send(cmd, 1), 0);
        uint8_t buf[4096];
        size_t len = sizeof(buf);
        EXPECT_EQ(dev.receive(buf, &len), 4);
        EXPECT_EQ(len, sizeof(buf));
        token_.reset();
    }
}

TEST_F(HidTest, FlushBeforeWriteDropsLeftoverInput) {
    // Every command is answered twice: the real reply, then a leftover frame
    // with sequence 0 that a later receive would accept if it were not flushed.
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked, [](const msg_bytes &f) {
        // Appends the sequence-0 leftover after the echo.
        std::vector<msg_bytes> out = echo(f);
        out.push_back(reply_frame(0, {0xDE, 0xAD}));
        return out;
    });
    for (uint8_t i = 1; i <= 3; ++i) {
        uint8_t cmd[1] = {i};
        uint8_t reply[8];
        size_t len = sizeof(reply);
        ASSERT_EQ(dev->transmit(cmd, 1, reply, &len), 0);
        // The leftover is on its way before the next command is written.
        ASSERT_TRUE(token_->wait_sent(2u * i));
        // Three bytes are the one command byte plus 90 00; the leftover would give two bytes DE
        // AD.
        ASSERT_EQ(len, 3u);
        EXPECT_EQ(reply[0], i);
    }
}

// The token never answers, so the send half works and the receive half fails after 50 ms, giving
// 2.
TEST_F(HidTest, SilentTokenTimesOut) {
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked,
                                       [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    dev->set_timeout(50);
    uint8_t cmd[1] = {0};
    uint8_t reply[8];
    size_t len = sizeof(reply);
    EXPECT_EQ(dev->transmit(cmd, 1, reply, &len), 2);
}

// After set_timeout(0) a send leaves timeout() at 2000, so zero is replaced by the default when
// writing.
TEST_F(HidTest, ZeroTimeoutTakesTheWriteDefault) {
    auto dev = start<device_winhid>(hid_script::mode::whole,
                                    [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    dev->set_timeout(0);
    uint8_t cmd[1] = {0};
    ASSERT_EQ(dev->send(cmd, 1), 0);
    EXPECT_EQ(dev->timeout(), 2000u);
}

// After unplug, transmit and a new open() both fail, while close() still returns 0.
TEST_F(HidTest, UnpluggedTokenFailsSendAndReceive) {
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked, echo);
    token_->unplug();
    uint8_t cmd[1] = {0};
    uint8_t reply[8];
    size_t len = sizeof(reply);
    EXPECT_NE(dev->transmit(cmd, 1, reply, &len), 0);
    EXPECT_NE(dev->open(), 0);
    EXPECT_EQ(dev->close(), 0);
}

// A raw frame is the 16-byte block, the data length little-endian at 16 to 17 (50 here), zeros at
// 18 and 19 and the data from 20, 70 bytes in 63 + 7. The sequence is not advanced. A 15-byte
// block, a null block or 2029 data bytes (2049 with the header, past 2048) return 1.
TEST_F(HidTest, RawFrameCarriesTheBlockAndNoSequence) {
    auto dev = start<device_winhid_hs>(hid_script::mode::chunked,
                                       [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    uint8_t before = dev->last_sequence();
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(0xA0 + i);
    msg_bytes data = pattern(50);
    ASSERT_EQ(dev->send_raw(block, 16, data.data(), data.size()), 0);
    EXPECT_EQ(dev->last_sequence(), before);
    std::vector<msg_bytes> reports = out_reports(2);
    ASSERT_EQ(reports.size(), 2u);  // 70 bytes
    // The first report holds 63 frame bytes after its id and header; the second adds only its
    // header's count.
    msg_bytes frame(reports[0].begin() + 2, reports[0].end());
    frame.insert(frame.end(), reports[1].begin() + 2, reports[1].begin() + 2 + (reports[1][1] & 0x3F));
    ASSERT_EQ(frame.size(), 70u);
    EXPECT_EQ(msg_bytes(frame.begin(), frame.begin() + 16), msg_bytes(block, block + 16));
    EXPECT_EQ(frame[16], 50);
    EXPECT_EQ(frame[17], 0);
    EXPECT_EQ(frame[18], 0);
    EXPECT_EQ(frame[19], 0);
    EXPECT_EQ(msg_bytes(frame.begin() + 20, frame.end()), data);

    EXPECT_EQ(dev->send_raw(block, 15, data.data(), data.size()), 1);
    EXPECT_EQ(dev->send_raw(nullptr, 16, data.data(), data.size()), 1);
    msg_bytes too_long(2048 - 20 + 1);
    EXPECT_EQ(dev->send_raw(block, 16, too_long.data(), too_long.size()), 1);
}

// Marker 0xAA at byte 0, the declared length little-endian at bytes 2 and 3, and data 1, 2, 3 and
// so on from offset 20.
msg_bytes raw_reply(uint16_t frame_len, size_t data_bytes) {
    msg_bytes f(20 + data_bytes, 0);
    f[0] = 0xAA;
    f[2] = static_cast<uint8_t>(frame_len);
    f[3] = static_cast<uint8_t>(frame_len >> 8);
    for (size_t i = 0; i < data_bytes; ++i)
        f[20 + i] = static_cast<uint8_t>(i + 1);
    return f;
}

// receive_raw takes the declared length from bytes 2 and 3; 1093 is one past the 1092 limit of
// this class.
TEST_F(HidTest, ReceiveRawTakesFrameLengthBytesFromOffset20) {
    struct raw_case {
        uint16_t frame_len;
        size_t data_bytes;
        size_t capacity;
        int expected;
    };
    const raw_case cases[] = {
        {10, 10, 64, 0},        // exact
        {10, 40, 64, 0},        // more bytes than declared: declared count taken
        {11, 10, 64, 4},        // declared past the bytes received
        {10, 10, 9, 6},         // caller's buffer too small
        {1093, 1200, 2048, 3},  // over the class limit
    };
    for (const raw_case &c : cases) {
        SCOPED_TRACE(c.frame_len);
        msg_bytes f = raw_reply(c.frame_len, c.data_bytes);
        auto dev = start<device_winhid_hs>(hid_script::mode::chunked, fixed(f));
        uint8_t cmd[1] = {0};
        ASSERT_EQ(dev->send(cmd, 1), 0);
        msg_bytes buf(c.capacity, 0xCC);
        size_t len = c.capacity;
        uint8_t block[16] = {};
        ASSERT_EQ(dev->receive_raw(block, 16, buf.data(), &len), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(len, c.frame_len);
            EXPECT_EQ(msg_bytes(buf.data(), buf.data() + len), msg_bytes(f.data() + 20, f.data() + 20 + len));
        }
        // Both are reset so the next case registers a fresh token at the same path.
        dev.reset();
        token_.reset();
    }
}

// With a null buffer, receive_raw still returns 0 and sets len to the declared 12; with len also
// null it returns 0 as well.
TEST_F(HidTest, ReceiveRawWithoutBufferReportsOnlyTheLength) {
    msg_bytes f = raw_reply(12, 12);
    auto dev = start<device_winhid>(hid_script::mode::whole, fixed(f));
    uint8_t cmd[1] = {0};
    uint8_t block[16] = {};
    ASSERT_EQ(dev->send(cmd, 1), 0);
    size_t len = 0;
    EXPECT_EQ(dev->receive_raw(block, 16, nullptr, &len), 0);
    EXPECT_EQ(len, 12u);
    ASSERT_EQ(dev->send(cmd, 1), 0);
    EXPECT_EQ(dev->receive_raw(block, 16, nullptr, nullptr), 0);
}

// No token serves this path, so open() fails and a later send returns 1.
TEST_F(HidTest, OpenOfAMissingPathReportsAnError) {
    device_winhid_hs dev("hid#vid_7d3e&pid_4e9d#absent");
    EXPECT_NE(dev.open(), 0);
    uint8_t cmd[1] = {0};
    EXPECT_EQ(dev.send(cmd, 1), 1);
}

}  // namespace
}  // namespace r5
