// The plugin host's variant against r5vtoken: 65-byte tokens are polled
// through feature reports, whether or not they also send input reports.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "device/device_manager.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

const uint8_t gen_random8[7] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

class HostVtokenTest : public test::bus_fixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(HostVtokenTest, FeaturePolledExchange) {
    const char *bin = std::getenv("R5VTOKEN");
    if (bin == nullptr || *bin == '\0')
        GTEST_SKIP() << "r5vtoken is not built";
    test::vtoken_options o;
    o.bus_dir = bus();
    o.state_file = dir_.file("token.state");
    o.control_path = dir_.file("control.sock");
    o.interfaces = GetParam();
    test::vtoken_process token(o);

    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 1u);
    device_base *dev = m.get_device(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->class_name(), "device_winhid_ctrl_io");
    ASSERT_EQ(dev->open(), 0);
    for (int i = 0; i < 3; ++i) {
        uint8_t reply[64] = {};
        size_t len = sizeof(reply);
        ASSERT_EQ(dev->transmit(gen_random8, sizeof(gen_random8), reply, &len), 0);
        ASSERT_EQ(len, 10u);
        EXPECT_EQ(reply[8], 0x90);
        EXPECT_EQ(reply[9], 0x00);
    }
    // A dropped reply ends at the time-out instead of polling forever.
    dev->set_timeout(300);
    ASSERT_EQ(token.control("drop-replies 1"), "ok");
    uint8_t reply[64];
    size_t len = sizeof(reply);
    EXPECT_EQ(dev->transmit(gen_random8, sizeof(gen_random8), reply, &len), 2);
    dev->set_timeout(10000);  // the next exchange must not race a short limit
    len = sizeof(reply);
    EXPECT_EQ(dev->transmit(gen_random8, sizeof(gen_random8), reply, &len), 0);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, HostVtokenTest, ::testing::Values("hid-feature", "hid"),
                         [](const auto &i) {
                             return std::string(i.param) == "hid" ? std::string("hid")
                                                                  : std::string("hid_feature");
                         });

}  // namespace
}  // namespace r5
