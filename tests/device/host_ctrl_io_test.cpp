// The plugin host's variant: 65-byte tokens become device_winhid_ctrl_io,
// whose replies are polled through feature reports within an overall limit.
#include <memory>

#include <gtest/gtest.h>

#include "inproc_fixture.h"
#include "device/device_manager.h"
#include "device/device_winhid_ctrl_io.h"
#include "device/hid_frame.h"
#include "scripted_device.h"

namespace r5 {
namespace {

using test::hid_script;
using test::msg_bytes;
using test::scripted_device;

// Path under which the scripted token is listed; the tests that script a token and open
// device_winhid_ctrl_io use this same path, so the device finds the script.
const char hid_name[] = "hid#vid_7d3e&pid_4e9d#h1";

// Answers a command frame with its own payload plus the status 0x90 0x00, wrapped by
// test::reply_frame together with the frame's byte 19, so every reply length is the command length
// plus two.
std::vector<msg_bytes> echo(const msg_bytes &frame) {
    // The payload length is big-endian in bytes 21 and 22: for example 0x00 and 0x96 give 150, and
    // the payload then starts at byte 23.
    size_t n = static_cast<size_t>(frame[21]) << 8 | frame[22];
    msg_bytes reply(frame.data() + 23, frame.data() + 23 + n);
    reply.push_back(0x90);
    reply.push_back(0x00);
    return {test::reply_frame(frame[19], reply)};
}

class HostTest : public test::inproc_fixture {};

// The pause after the k-th empty report rises in 20 ms steps from 40 to 200 at k = 8, then starts
// again at 20 from k = 9.
TEST(HostPauses, ScheduleAfterEmptyReports) {
    const uint32_t expected[] = {40, 60, 80, 100, 120, 140, 160, 180, 200, 20, 40, 60};
    for (uint32_t k = 0; k < sizeof(expected) / sizeof(expected[0]); ++k)
        EXPECT_EQ(device_winhid_ctrl_io::empty_pause_ms(k), expected[k]) << k;
}

// On this host all three HID classes start with a 2000 ms limit, and the feature-polled class
// still reports itself as HID.
TEST_F(HostTest, HostClassesStartWith2000Ms) {
    device_winhid_ctrl_io ctrl("hid#a");
    device_winhid whole("hid#b");
    device_winhid_hs chunked("hid#c");
    EXPECT_EQ(ctrl.timeout(), 2000u);
    EXPECT_EQ(whole.timeout(), 2000u);
    EXPECT_EQ(chunked.timeout(), 2000u);
    EXPECT_EQ(ctrl.is_hid(), 1);
}

struct class_case {
    uint16_t output_len;
    uint16_t input_len;
    const char *expected;
};

// Each case gives the output and input report lengths the token advertises and the class the
// manager should pick for them.
class HostClassChoice : public HostTest, public ::testing::WithParamInterface<class_case> {};

// The host polls every 65-byte token through feature reports, and, as every
// build does, any token that offers no input reports.
TEST_P(HostClassChoice, ByOutputReportLength) {
    const uint16_t out = GetParam().output_len;
    const uint16_t in = GetParam().input_len;
    // Only the capabilities query is answered; every other request gets nothing back, so only the
    // manager's choice of class is exercised.
    scripted_device token(devices(), hid_name, [out, in](const msg_bytes &m) {
        if (m[0] == test::bus_get_caps)
            return std::vector<msg_bytes>{test::caps_answer(out, in, 65)};
        return std::vector<msg_bytes>{};
    });
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 1u);
    // With 65-byte output reports the choice is device_winhid_ctrl_io even when the input length
    // is 0, as in the last case; 1093 gives device_winhid and 64/64 gives device_winhid_hs.
    EXPECT_STREQ(m.get_device(0)->class_name(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostClassChoice,
    ::testing::Values(class_case{65, 65, "device_winhid_ctrl_io"}, class_case{1093, 1093, "device_winhid"},
                      class_case{64, 64, "device_winhid_hs"}, class_case{64, 0, "device_winhid_ctrl_io"}),
    [](const auto &i) {
        // Builds test names such as output64_input0 from the two lengths.
        return "output" + std::to_string(i.param.output_len) + "_input" + std::to_string(i.param.input_len);
    });

TEST_F(HostTest, RepliesArePolledThroughFeatureReports) {
    scripted_device token(devices(), hid_name, hid_script(hid_script::mode::feature, echo));
    device_winhid_ctrl_io dev(hid_name);
    ASSERT_EQ(dev.open(), 0);
    // Byte i holds i * 3 cut to eight bits, so a misplaced chunk in the echo shows up as a
    // mismatch.
    msg_bytes cmd(150);
    for (size_t i = 0; i < cmd.size(); ++i)
        cmd[i] = static_cast<uint8_t>(i * 3);
    msg_bytes reply(200, 0);
    size_t len = reply.size();
    ASSERT_EQ(dev.transmit(cmd.data(), cmd.size(), reply.data(), &len), 0);
    // 152 is the 150 echoed bytes plus the two status bytes that echo appends.
    ASSERT_EQ(len, 152u);
    EXPECT_EQ(msg_bytes(reply.begin(), reply.begin() + 150), cmd);
    // Output reports carried the command; no input report was read.
    EXPECT_EQ(token.received(test::bus_out_report).size(), 3u);
    std::vector<msg_bytes> polls = token.received(test::bus_get_feature);
    ASSERT_GE(polls.size(), 3u);
    // The first poll asks for feature report 0 with a length of 65.
    EXPECT_EQ(polls[0], (msg_bytes{test::bus_get_feature, 0x00, 65, 0}));
}

TEST_F(HostTest, EmptyFeatureReportsArePolledAgain) {
    // The reply shows up only after a few empty polls.
    auto polls = std::make_shared<int>(0);
    // The echoed reply, already split into reports; each new output report replaces it and
    // restarts the poll count.
    auto pending = std::make_shared<std::vector<msg_bytes>>();
    scripted_device token(devices(), hid_name, [polls, pending](const msg_bytes &m) {
        if (m[0] == test::bus_get_caps)
            return std::vector<msg_bytes>{test::caps_answer(65, 65, 65)};
        if (m[0] == test::bus_out_report) {
            // Byte 2 masked with 0x3F gives the count of frame bytes that follow the three leading
            // bytes of the output report.
            msg_bytes frame(m.begin() + 3, m.begin() + 3 + (m[2] & 0x3F));
            *pending = hid_script::chunk_reports(echo(frame)[0]);
            *polls = 0;
            return std::vector<msg_bytes>{};
        }
        msg_bytes rep(65, 0);
        // The first three polls get an all-zero 65-byte report even when the reply is ready; from
        // the fourth on, one queued chunk is handed out per poll.
        if (++*polls > 3 && !pending->empty()) {
            rep = pending->front();
            pending->erase(pending->begin());
        }
        // Each feature answer is the bus_feature tag followed by the 65 report bytes.
        msg_bytes answer{test::bus_feature};
        answer.insert(answer.end(), rep.begin(), rep.end());
        return std::vector<msg_bytes>{answer};
    });
    device_winhid_ctrl_io dev(hid_name);
    ASSERT_EQ(dev.open(), 0);
    uint8_t cmd[4] = {1, 2, 3, 4};
    uint8_t reply[16];
    size_t len = sizeof(reply);
    ASSERT_EQ(dev.transmit(cmd, 4, reply, &len), 0);
    // 6 is the four echoed bytes plus 0x90 0x00.
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(token.received(test::bus_get_feature).size(), 4u);  // three empty, one with data
}

TEST_F(HostTest, TokenThatNeverAnswersEndsAtTheTimeout) {
    // Every feature report is empty: without an overall limit this would poll forever.
    scripted_device token(devices(), hid_name, hid_script(hid_script::mode::feature, [](const msg_bytes &) {
                              return std::vector<msg_bytes>{};
                          }));
    device_winhid_ctrl_io dev(hid_name);
    ASSERT_EQ(dev.open(), 0);
    // A 300 ms limit keeps the test short while still allowing several polls.
    dev.set_timeout(300);
    uint8_t cmd[1] = {0};
    uint8_t reply[8];
    size_t len = sizeof(reply);
    // The time-out is reported as 2, and len keeps the buffer size because nothing was written.
    EXPECT_EQ(dev.transmit(cmd, 1, reply, &len), 2);
    EXPECT_EQ(len, sizeof(reply));
    EXPECT_GE(token.received(test::bus_get_feature).size(), 2u);
}

TEST_F(HostTest, FeatureRequestsThatAreNeverAnsweredFail) {
    scripted_device token(devices(), hid_name, [](const msg_bytes &m) {
        if (m[0] == test::bus_get_caps)
            return std::vector<msg_bytes>{test::caps_answer(65, 65, 65)};
        return std::vector<msg_bytes>{};  // no feature report ever comes back
    });
    device_winhid_ctrl_io dev(hid_name);
    ASSERT_EQ(dev.open(), 0);
    // A short 200 ms limit, so the unanswered request cannot hold the test for long.
    dev.set_timeout(200);
    uint8_t cmd[1] = {0};
    ASSERT_EQ(dev.send(cmd, 1), 0);
    uint8_t reply[8];
    size_t len = sizeof(reply);
    // A feature request that gets no answer at all ends receive with hid_rx_io.
    EXPECT_EQ(dev.receive(reply, &len), hid_rx_io);
}

TEST_F(HostTest, FeatureReplyOverrunningTheFrameIsRefused) {
    // Full 63-byte reports that never carry the last flag.
    scripted_device token(devices(), hid_name, [](const msg_bytes &m) {
        if (m[0] == test::bus_get_caps)
            return std::vector<msg_bytes>{test::caps_answer(65, 65, 65)};
        if (m[0] != test::bus_get_feature)
            return std::vector<msg_bytes>{};
        // A 66-byte answer: the tag, report 0, a count of 63 and 63 bytes of 0x11; 63 fills the
        // 0x3F mask and leaves the bits above it clear.
        msg_bytes answer(66, 0x11);
        answer[0] = test::bus_feature;
        answer[1] = 0;
        answer[2] = 63;
        return std::vector<msg_bytes>{answer};
    });
    device_winhid_ctrl_io dev(hid_name);
    ASSERT_EQ(dev.open(), 0);
    uint8_t cmd[1] = {0};
    ASSERT_EQ(dev.send(cmd, 1), 0);
    uint8_t reply[4096];
    size_t len = sizeof(reply);
    // The buffer is large, so the refusal comes from the endless frame, reported as
    // hid_rx_truncated.
    EXPECT_EQ(dev.receive(reply, &len), hid_rx_truncated);
}

TEST_F(HostTest, UnpluggedTokenEndsThePolling) {
    scripted_device token(devices(), hid_name, hid_script(hid_script::mode::feature, [](const msg_bytes &) {
                              return std::vector<msg_bytes>{};
                          }));
    device_winhid_ctrl_io dev(hid_name);
    ASSERT_EQ(dev.open(), 0);
    uint8_t cmd[1] = {0};
    ASSERT_EQ(dev.send(cmd, 1), 0);
    // The token goes away after the command was sent, while receive is polling for its reply.
    token.unplug();
    uint8_t reply[8];
    size_t len = sizeof(reply);
    // The polling ends with hid_rx_io.
    EXPECT_EQ(dev.receive(reply, &len), hid_rx_io);
}

}  // namespace
}  // namespace r5
