// The exchange through the real device layer against a scripted token:
// reply parsing, layer-made status words, retries and the reply-length rule.
#include <gtest/gtest.h>

#include <atomic>

#include "command/exchange.h"
#include "command_fixture.h"
#include "device/device_manager.h"

namespace r5::test {
namespace {

using ExchangeTest = command_test;

// A reply of exactly two bytes is a status word with no data. Status 0x6A88 makes gm_led_control
// return 0x0A00002E and is kept as the last status word. Returning nullopt, or clearing the
// handler, lets the scripted token answer by default, which gives 0 and 0x9000. The second LED
// command shows that P2 carries the argument and that the data is the four bytes 0x00 0x00 0x4E
// 0x20 (20000, big-endian).
TEST_F(ExchangeTest, TwoByteReplyCarriesOnlyTheStatusWord) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x40)
            return sw_reply(0x6A88);
        return std::nullopt;
    });
    EXPECT_EQ(0x0A00002Eu, gm_led_control(dev, 3));
    EXPECT_EQ(0x6A88u, gm_last_status_word(dev));
    tok.set_handler(nullptr);
    EXPECT_EQ(0u, gm_led_control(dev, 3));
    EXPECT_EQ(0x9000u, gm_last_status_word(dev));
    const auto leds = tok.commands(0x40);
    ASSERT_EQ(2u, leds.size());
    EXPECT_EQ(3, leds[1].p2);
    EXPECT_EQ((bytes{0x00, 0x00, 0x4E, 0x20}), leds[1].data);
}

// A token that reports whole frames still works end to end. It gives a kind of 1, its serial
// number in the device info, and 1000 random bytes fetched by one 0x50 command whose Le is 1000.
TEST_F(ExchangeTest, WholeFrameTokenIsDrivenThroughItsOwnClass) {
    script_token &tok = add_token("WHOLE001", script_token::reports::whole);
    device_handle *dev = open_device("WHOLE001");
    ASSERT_NE(nullptr, dev);
    uint32_t kind = 0;
    EXPECT_EQ(0u, gm_get_device_kind(dev, &kind));
    EXPECT_EQ(1u, kind);  // a HID token
    DeviceInfo info{};
    ASSERT_EQ(0u, gm_get_dev_info(dev, &info));
    EXPECT_STREQ("WHOLE001", reinterpret_cast<const char *>(info.SerialNumber));
    std::vector<uint8_t> random(1000);
    ASSERT_EQ(0u, gm_gen_random(dev, random.data(), static_cast<uint32_t>(random.size())));
    EXPECT_EQ(14, random[1]);  // the token's pattern: i * 13 + 1
    EXPECT_EQ(1000u, tok.commands(0x50).back().le);
}

// One byte is too short to hold a status word. The call returns 0x0A000001 and the layer records
// its own status 0x8005, since the token gave none.
TEST_F(ExchangeTest, OneByteReplyIsMalformed) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x40)
            return reply{{0x90}, false};
        return std::nullopt;
    });
    EXPECT_EQ(0x0A000001u, gm_led_control(dev, 1));
    EXPECT_EQ(0x8005u, gm_last_status_word(dev));
    EXPECT_EQ(1u, tok.commands(0x40).size()) << "a malformed reply is not retried";
}

// The first two 0x40 sends come back as receive failures and the third is answered. fetch_sub
// returns the old value, so 2 and 1 drop the reply and 0 lets it through. Each retry follows a 200
// ms pause. Only pauses of exactly 200 ms are counted, so pauses of other lengths do not disturb
// the count of 2.
TEST_F(ExchangeTest, TwoFailedTriesThenSuccess) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    set_device_timeouts(300);
    // The counter sits in a shared_ptr so that the handler's copy of the lambda and this test act
    // on the same value.
    auto drops = std::make_shared<std::atomic<int>>(2);
    tok.set_handler([drops](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x40 && drops->fetch_sub(1) > 0)
            return reply{{}, true};
        return std::nullopt;
    });
    recorded_pauses().clear();
    EXPECT_EQ(0u, gm_led_control(dev, 2));
    EXPECT_EQ(3u, tok.commands(0x40).size());
    int retry_pauses = 0;
    for (uint32_t ms : recorded_pauses())
        retry_pauses += ms == 200 ? 1 : 0;
    EXPECT_EQ(2, retry_pauses);
}

// Three failed sends use up all the tries. The call returns 0x0A000001 with layer status 0x8004,
// and exactly three commands were sent.
TEST_F(ExchangeTest, ThreeFailedTriesReportReceiveFailure) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    set_device_timeouts(200);
    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x40)
            return reply{{}, true};
        return std::nullopt;
    });
    EXPECT_EQ(0x0A000001u, gm_led_control(dev, 2));
    EXPECT_EQ(0x8004u, gm_last_status_word(dev));
    EXPECT_EQ(3u, tok.commands(0x40).size());
}

// Once the device has dropped out of the refreshed list, the next command fails at once with
// 0x0A000023 and layer status 0x8002. No retry pause is recorded.
TEST_F(ExchangeTest, DeviceNoLongerListedFailsWithoutRetry) {
    add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    tokens_.clear();  // unplugged
    uint32_t size = 0;
    ASSERT_EQ(0u, gm_find_devices(&size, nullptr));  // refresh and purge drop it
    EXPECT_EQ(0u, size);
    recorded_pauses().clear();
    EXPECT_EQ(0x0A000023u, gm_led_control(dev, 1)) << "device removed";
    EXPECT_EQ(0x8002u, gm_last_status_word(dev));
    EXPECT_TRUE(recorded_pauses().empty()) << "nothing is sent to a device that is gone";
}

// Each row answers with success but with a data length the command does not accept. GetPinInfo
// gets 2 or 4 bytes, GenRandom 17, and OpenApplication 11 or 9. The calls fail with
// status_bad_reply_length while the last status word stays 0x9000, so the length is checked after
// the token accepted the command. Outputs preset to 77 and nullptr must stay untouched.
TEST_F(ExchangeTest, ReplyLengthOutsideTheRecordFailsUnder9000) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    application_handle *app = open_app(dev);
    ASSERT_NE(nullptr, app);

    struct row {
        uint8_t ins;
        bytes data;
    };
    const row rows[] = {
        {0x14, {6, 5}},        // GetPinInfo: 3 bytes expected
        {0x14, {6, 5, 1, 0}},  // and no more
        {0x50, bytes(17, 1)},  // GenRandom P1=1: 16 bytes
        {0x26, bytes(11, 0)},  // OpenApplication: 10 bytes
        {0x26, bytes(9, 0)},
    };
    for (const row &r : rows) {
        // r is captured by value, so the handler keeps its own copy of the row's data after this
        // iteration's row goes out of scope.
        tok.set_handler([r](const apdu &a) -> std::optional<reply> {
            if (a.ins == r.ins)
                return ok_reply(r.data);
            return std::nullopt;
        });
        uint32_t max = 77, remaining = 77;
        uint8_t challenge[16] = {};
        application_handle *other = nullptr;
        status_t st = 0;
        // Sends the command for the row's INS through its public API call.
        if (r.ins == 0x14)
            st = gm_get_pin_info(app, 0, &max, &remaining, nullptr);
        else if (r.ins == 0x50)
            st = gm_get_challenge16(app, challenge);
        else
            st = gm_open_application(dev, &other);
        EXPECT_EQ(status_bad_reply_length, st) << "ins " << int(r.ins) << " reply " << r.data.size();
        EXPECT_EQ(0x9000u, gm_last_status_word(dev));
        EXPECT_EQ(77u, max) << "outputs stay unfilled";
        EXPECT_EQ(nullptr, other);
    }
}

}  // namespace
}  // namespace r5::test
