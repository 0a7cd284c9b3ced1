// Device construction: path copy, identity text, initial state and the
// answers of the base operations.
#include <gtest/gtest.h>

#include "device/device_base.h"
#include "device/device_winhid.h"
#include "device/device_winhid_hs.h"
#include "device/device_winscsi.h"

namespace r5 {
namespace {

// The identity is the Base64 text of the 20-byte SHA-1 digest of the path: 28 characters ending in
// one padding sign.
TEST(DeviceIdentity, Base64OfSha1OfPath) {
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d
    EXPECT_EQ(device_identity("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // SHA-1("") = da39a3ee 5e6b4b0d 3255bfef 95601890 afd80709
    EXPECT_EQ(device_identity(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    // A null path gives the same identity as an empty one.
    EXPECT_EQ(device_identity(nullptr), device_identity(""));
}

TEST(DeviceIdentity, ConstructionComputesIdFromPath) {
    device_winhid_hs dev("hid#vid_7d3e&pid_4e9d#abc");
    EXPECT_STREQ(dev.get_path(), "hid#vid_7d3e&pid_4e9d#abc");
    EXPECT_EQ(std::string(dev.get_id()), device_identity("hid#vid_7d3e&pid_4e9d#abc"));
    EXPECT_EQ(std::string(dev.get_id()).size(), 28u);
    // A device that was just constructed starts in device_new.
    EXPECT_EQ(dev.get_state(), device_new);
}

TEST(DeviceIdentity, SetIdReplacesAndIsCut) {
    device_winscsi dev("usbstor#disk&ven_x&prod_r5&rev_1.00#s1");
    dev.set_id("R5VT0001");
    EXPECT_STREQ(dev.get_id(), "R5VT0001");
    // A null id leaves the current one in place.
    dev.set_id(nullptr);  // ignored
    EXPECT_STREQ(dev.get_id(), "R5VT0001");
    std::string longer(300, 'n');
    dev.set_id(longer.c_str());
    // Ids are cut to 255 characters: 300 characters in, 255 out.
    EXPECT_EQ(std::string(dev.get_id()), std::string(255, 'n'));
}

// A 400-character path is stored as its first 255 characters, and the identity is computed from
// that cut path.
TEST(DeviceIdentity, OverlongPathIsCutNotOverrun) {
    std::string longer(400, 'p');
    device_winhid dev(longer.c_str());
    EXPECT_EQ(std::string(dev.get_path()), std::string(255, 'p'));
    EXPECT_EQ(std::string(dev.get_id()), device_identity(std::string(255, 'p').c_str()));
}

TEST(DeviceIdentity, ClassDefaults) {
    device_winhid whole("hid#a");
    device_winhid_hs chunked("hid#b");
    device_winscsi disk("usbstor#r5");
    // Outside the host variant the HID classes start with 30000 ms and the disk class with 2000
    // ms.
    EXPECT_EQ(whole.timeout(), 30000u);
    EXPECT_EQ(chunked.timeout(), 30000u);
    EXPECT_EQ(disk.timeout(), 2000u);
    EXPECT_EQ(whole.is_hid(), 1);
    EXPECT_EQ(chunked.is_hid(), 1);
    EXPECT_EQ(disk.is_hid(), 0);
    // probe answers 0 for both HID classes; the disk class answers 1 while closed, as checked
    // below.
    EXPECT_EQ(whole.probe(), 0);
    EXPECT_EQ(chunked.probe(), 0);
    EXPECT_STREQ(whole.class_name(), "device_winhid");
    EXPECT_STREQ(chunked.class_name(), "device_winhid_hs");
    EXPECT_STREQ(disk.class_name(), "device_winscsi");
}

// device_base returns -1 from each transfer operation and 0 from the other queries. It writes
// neither value nor len.
TEST(DeviceIdentity, BaseOperationsDoNothing) {
    device_base base("x");
    uint8_t buf[4] = {};
    size_t len = sizeof(buf);
    uint8_t block[16] = {};
    uint32_t value = 77;
    EXPECT_EQ(base.open(), -1);
    EXPECT_EQ(base.close(), -1);
    EXPECT_EQ(base.send(buf, 1), -1);
    EXPECT_EQ(base.receive(buf, &len), -1);
    EXPECT_EQ(base.send_raw(block, 16, buf, 1), -1);
    EXPECT_EQ(base.receive_raw(block, 16, buf, &len), -1);
    EXPECT_EQ(base.transmit(buf, 1, buf, &len), -1);
    EXPECT_EQ(base.is_hid(), 0);
    EXPECT_EQ(base.probe(), 0);
    EXPECT_EQ(base.query_max_transfer(&value), 0);
    // value keeps 77, so query_max_transfer wrote nothing.
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(base.control(1), 0);
    EXPECT_EQ(base.bulk_transfer(0, 0, buf, 1, buf, &len), 0);
    EXPECT_EQ(len, sizeof(buf));
    base.set_state(device_gone);
    EXPECT_EQ(base.get_state(), device_gone);
}

// Closing an already closed device returns 0. Afterwards send and transmit refuse with 1, while
// receive is only checked to be non-zero.
TEST(DeviceIdentity, ClosedDevicesRefuseTraffic) {
    device_winhid whole("hid#a");
    device_winhid_hs chunked("hid#b");
    device_winscsi disk("usbstor#r5");
    uint8_t cmd[8] = {};
    for (device_base *d : {static_cast<device_base *>(&whole), static_cast<device_base *>(&chunked),
                           static_cast<device_base *>(&disk)}) {
        SCOPED_TRACE(d->class_name());
        EXPECT_EQ(d->close(), 0);  // closing a closed device
        EXPECT_EQ(d->send(cmd, sizeof(cmd)), 1);
        uint8_t reply[8];
        size_t len = sizeof(reply);
        EXPECT_NE(d->receive(reply, &len), 0);
        EXPECT_EQ(d->transmit(cmd, sizeof(cmd), reply, &len), 1);
    }
    EXPECT_EQ(disk.probe(), 1);
}

}  // namespace
}  // namespace r5
