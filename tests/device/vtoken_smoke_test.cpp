// The device layer end to end against r5vtoken on a private bus: discovery,
// class choice, command exchange over HID and disk, presence checks, unplug,
// and the token's fault injections seen through the reply checks.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

// GenRandom for 8 bytes: extended case 2 (CLA INS P1 P2 00 Le-hi Le-lo).
const uint8_t gen_random8[7] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

// Each test skips unless R5VTOKEN names the token program. start launches the token with its
// interfaces on the fixture's bus directory, and keeps its state file and control socket in dir_.
class VtokenTest : public test::bus_fixture {
protected:
    // False when the token program is not built.
    bool start(const std::string &interfaces) {
        const char *bin = std::getenv("R5VTOKEN");
        if (bin == nullptr || *bin == '\0')
            return false;
        test::vtoken_options o;
        o.bus_dir = bus();
        o.state_file = dir_.file("token.state");
        o.control_path = dir_.file("control.sock");
        o.interfaces = interfaces;
        token_ = std::make_unique<test::vtoken_process>(o);
        return true;
    }
    // Runs GenRandom on dev; returns the transmit result and checks the reply.
    static int gen_random(device_base *dev) {
        // A successful GenRandom reply is 10 bytes: the 8 requested random bytes followed by
        // status 90 00.
        uint8_t reply[64] = {};
        size_t len = sizeof(reply);
        int rc = dev->transmit(gen_random8, sizeof(gen_random8), reply, &len);
        if (rc == 0) {
            EXPECT_EQ(len, 10u);
            EXPECT_EQ(reply[len - 2], 0x90);
            EXPECT_EQ(reply[len - 1], 0x00);
        }
        return rc;
    }

    std::unique_ptr<test::vtoken_process> token_;
};

TEST_F(VtokenTest, HidAndDiskInterfacesExchangeCommands) {
    if (!start("hid,disk"))
        GTEST_SKIP() << "r5vtoken is not built";
    device_manager m;
    // With "hid,disk" the token shows two interfaces: the HID at index 0 and the disk at index 1,
    // each given its own device class.
    ASSERT_EQ(m.refresh(device_filter_default), 2u);
    device_base *hid = m.get_device(0);
    device_base *disk = m.get_device(1);
    ASSERT_NE(hid, nullptr);
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(hid->class_name(), "device_winhid_hs");
    EXPECT_STREQ(disk->class_name(), "device_winscsi");
    EXPECT_EQ(std::string(hid->get_path()), test::hid_socket_name("R5VT0001"));
    EXPECT_EQ(std::string(disk->get_path()), test::disk_socket_name("R5VT0001"));

    ASSERT_EQ(hid->open(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gen_random(hid), 0);

    ASSERT_EQ(disk->open(), 0);
    // The disk device is probed after open, and probe must return 0 before commands are exchanged.
    EXPECT_EQ(disk->probe(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gen_random(disk), 0);
}

TEST_F(VtokenTest, WholeFrameToken) {
    if (!start("hid-whole"))
        GTEST_SKIP() << "r5vtoken is not built";
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 1u);
    device_base *dev = m.get_device(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->class_name(), "device_winhid");
    ASSERT_EQ(dev->open(), 0);
    EXPECT_EQ(gen_random(dev), 0);
}

TEST_F(VtokenTest, UnplugMarksGoneAndPurgeDeletes) {
    if (!start("hid,disk"))
        GTEST_SKIP() << "r5vtoken is not built";
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 2u);
    device_base *hid = m.get_device(0);
    ASSERT_EQ(hid->open(), 0);
    ASSERT_EQ(token_->control("unplug"), "ok");
    EXPECT_NE(gen_random(hid), 0);  // the open connection was closed
    // After unplug, refresh lists nothing but keeps the held device and marks it gone; only purge
    // removes it, so hid is not touched after the purge.
    EXPECT_EQ(m.refresh(device_filter_default), 0u);
    EXPECT_EQ(hid->get_state(), device_gone);
    m.purge();
    EXPECT_EQ(m.get_count(), 0u);
    // Plugging back makes refresh list both interfaces again, with a new device in the added
    // state.
    ASSERT_EQ(token_->control("plug"), "ok");
    EXPECT_EQ(m.refresh(device_filter_default), 2u);
    ASSERT_NE(m.get_device(0), nullptr);
    EXPECT_EQ(m.get_device(0)->get_state(), device_added);
}

struct fault_case {
    const char *control;
    int receive_result;
};

// Each table case sets one fault on the token's next reply and pairs it with receive's expected
// return. send and receive are called separately so that the fault shows in receive alone.
class VtokenFaults : public VtokenTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(VtokenFaults, ReplyChecksCatchTheFault) {
    const fault_case &c = GetParam();
    if (!start("hid"))
        GTEST_SKIP() << "r5vtoken is not built";
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 1u);
    device_base *dev = m.get_device(0);
    ASSERT_EQ(dev->open(), 0);
    ASSERT_EQ(token_->control(c.control), "ok");
    ASSERT_EQ(dev->send(gen_random8, sizeof(gen_random8)), 0);
    uint8_t reply[64];
    size_t len = sizeof(reply);
    EXPECT_EQ(dev->receive(reply, &len), c.receive_result);
    // The next exchange is clean again.
    EXPECT_EQ(gen_random(dev), 0);
}

// Tests are named fault0 to fault3 by index, since the control strings contain spaces.
INSTANTIATE_TEST_SUITE_P(Table, VtokenFaults,
                         ::testing::Values(fault_case{"stale-seq 1", 0}, fault_case{"stale-seq 2", 0},
                                           fault_case{"corrupt 1", 2}, fault_case{"overlong 1", 4}),
                         [](const auto &i) { return "fault" + std::to_string(i.index); });

TEST_F(VtokenTest, DroppedReplyTimesOut) {
    if (!start("hid"))
        GTEST_SKIP() << "r5vtoken is not built";
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 1u);
    device_base *dev = m.get_device(0);
    ASSERT_EQ(dev->open(), 0);
    dev->set_timeout(300);
    ASSERT_EQ(token_->control("drop-replies 1"), "ok");
    // The short limit makes the dropped reply end quickly with return 2.
    EXPECT_EQ(gen_random(dev), 2);
    dev->set_timeout(30000);  // the next exchange must not race a short limit
    EXPECT_EQ(gen_random(dev), 0);
}

}  // namespace
}  // namespace r5
