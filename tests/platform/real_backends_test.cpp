// The real-hardware back ends without hardware: discovery read from sysfs
// trees built by the test, and the hidraw port over a FIFO.
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/hidraw_port.h"
#include "platform/sg_disk.h"
#include "bus_client.h"
#include "vtoken_process.h"

namespace r5::test {
namespace {

// Creates every prefix of path that ends before a '/', then the whole path, and ignores errors
// such as an existing directory. For "/a/b" the search starts past the leading '/', so mkdir gets
// "/a" and then "/a/b".
void make_dirs(const std::string &path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Parent directories are made first. Each call replaces earlier content, and a failure to open the
// file is not reported.
void write_file(const std::string &path, const std::string &text) {
    make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
}

// Builds a sysfs-shaped tree under a fresh temporary directory and hands its root to the enumerate
// functions in place of the real sysfs.
class SysfsDiscovery : public ::testing::Test {
protected:
    std::string root() const { return sys_.path(); }

    // Each hidraw entry is class/hidraw/<name>/device/uevent.
    void add_hidraw(const std::string &name, const std::string &uevent) {
        write_file(root() + "/class/hidraw/" + name + "/device/uevent", uevent);
    }

    // A disk whose device node sits at devpath below the device tree.
    void add_disk(const std::string &name, const std::string &devpath, const std::string &vendor,
                  const std::string &model, const std::string &rev) {
        const std::string dev = root() + "/devices/" + devpath;
        // Attribute values end in a newline, so enumeration must strip it; the rows show trailing
        // spaces are dropped as well.
        write_file(dev + "/vendor", vendor + "\n");
        write_file(dev + "/model", model + "\n");
        write_file(dev + "/rev", rev + "\n");
        make_dirs(root() + "/block/" + name);
        // block/<name>/device is a symlink into the device tree, so the path it resolves to is
        // what enumeration can judge a disk by.
        ASSERT_EQ(symlink(dev.c_str(), (root() + "/block/" + name + "/device").c_str()), 0);
    }

    // Each test gets its own empty tree.
    temp_dir sys_{"r5pt-sys"};
};

TEST_F(SysfsDiscovery, HidrawDevicesWithTheirIds) {
    add_hidraw("hidraw0", "DRIVER=hid-generic\nHID_ID=0003:00007D3E:00004E9D\nHID_NAME=Token\n");
    add_hidraw("hidraw12", "HID_ID=0003:0000046D:0000C52B\n");
    add_hidraw("hidraw3", "HID_NAME=no id line\n");
    add_hidraw("hidrawx", "HID_ID=0003:00007D3E:00004E9D\n");  // not a hidraw node name
    add_hidraw("event0", "HID_ID=0003:00007D3E:00004E9D\n");
    make_dirs(root() + "/class/hidraw/hidraw4");  // no uevent at all

    // hidraw3 (no HID_ID line), hidrawx and event0 (names not "hidraw" plus digits) and hidraw4
    // (no uevent) are left out. The result is ordered by its texts, so vid_046d comes before
    // vid_7d3e even though hidraw12 has the larger number.
    EXPECT_EQ(platform::hidraw::enumerate(root()),
              (std::vector<std::string>{"hid#vid_046d&pid_c52b#/dev/hidraw12",
                                        "hid#vid_7d3e&pid_4e9d#/dev/hidraw0"}));
}

TEST_F(SysfsDiscovery, OnlyUsbDisksAreListed) {
    add_disk("sdb", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host3/target3:0:0/3:0:0:0", "Quibex  ",
             "R5 Token        ", "1.00");
    // sda resolves to an ATA path with no "usb" in it, so it is left out.
    add_disk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "ATA", "Disk", "0001");
    add_disk("vda", "pci0000:00/virtio1/usb9/block", "x", "y", "z");  // not an sd disk
    // sdc resolves through "usb-storage-like" and is listed, while vda is dropped for its name
    // even though its path has "usb". The expected list is ordered by text, so the sdc text
    // ("acme") comes first.
    add_disk("sdc", "platform/usb-storage-like/host5/target5:0:0/5:0:0:0", "Acme", "Stick", "2");

    EXPECT_EQ(platform::sg_disk::enumerate(root()),
              (std::vector<std::string>{
                  "usbstor#disk&ven_acme&prod_stick&rev_2#/dev/sdc",
                  "usbstor#disk&ven_quibex&prod_r5_token&rev_1.00#/dev/sdb",
              }));
}

// A root without class/hidraw or block directories, or a root that does not exist, yields an empty
// list rather than an error.
TEST_F(SysfsDiscovery, MissingTreesListNothing) {
    EXPECT_TRUE(platform::hidraw::enumerate(root()).empty());
    EXPECT_TRUE(platform::sg_disk::enumerate(root()).empty());
    EXPECT_TRUE(platform::hidraw::enumerate(root() + "/absent").empty());
}

// open reports the errno through its out parameter. output_report_length answers -1 when the node
// cannot be opened.
TEST(RealBackEnds, OpeningAMissingNodeFails) {
    int error = 0;
    EXPECT_EQ(platform::hidraw::open("/dev/hidraw-none", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(platform::hidraw::output_report_length("/dev/hidraw-none"), -1);
    error = 0;
    EXPECT_EQ(platform::sg_disk::open("/dev/sd-none", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// The -2 here tells a node that opens but has no descriptor apart from the -1 given for a node
// that cannot be opened.
TEST(RealBackEnds, ANodeThatIsNoHidDeviceHasNoDescriptor) {
    // /dev/null opens, but answers no descriptor request.
    EXPECT_EQ(platform::hidraw::output_report_length("/dev/null"), -2);
}

TEST(RealBackEnds, PassThroughOnANonScsiNodeFails) {
    int error = 0;
    // sg_disk::open accepts /dev/null, so it does not check that the node is a SCSI device; only
    // the pass-through fails.
    auto port = platform::sg_disk::open("/dev/null", &error);
    ASSERT_NE(port, nullptr) << error;
    // A six-byte INQUIRY whose allocation length, 36, matches the data buffer.
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36];
    const auto r = port->run(inquiry, sizeof inquiry, platform::scsi_direction::in, data, sizeof data, 500);
    EXPECT_EQ(r.io, platform::io_result::failed);
    // A failed run reports no moved bytes.
    EXPECT_EQ(r.moved, 0u);
    // Refused before anything is issued.
    EXPECT_EQ(port->run(inquiry, 17, platform::scsi_direction::in, data, sizeof data, 500).io,
              platform::io_result::failed);
    // A 17-byte command block and a null data buffer with a nonzero length are both rejected up
    // front.
    EXPECT_EQ(port->run(inquiry, sizeof inquiry, platform::scsi_direction::in, nullptr, 8, 500).io,
              platform::io_result::failed);
}

// The hidraw port's descriptor-level I/O over a FIFO standing in for the
// node: what is written comes back as input. A FIFO has no report
// descriptor, so the port treats it as a device without report ids and puts
// report id 0 in front of every input report, as callers expect.
class HidrawPortOverFifo : public ::testing::Test {
protected:
    // The FIFO must exist before the port opens it; any failure stops the test before its body
    // runs.
    void SetUp() override {
        ASSERT_EQ(mkfifo(node_.c_str(), 0600), 0);
        int error = 0;
        port_ = platform::hidraw::open(node_, &error);
        ASSERT_NE(port_, nullptr) << error;
    }

    temp_dir dir_{"r5pt-fifo"};
    // node_ is built from dir_, so dir_ must stay declared above it for the directory to exist
    // first.
    std::string node_ = dir_.file("hidraw-fifo");
    std::unique_ptr<platform::hid_port> port_;
};

TEST_F(HidrawPortOverFifo, InputGetsAReportIdAndIsCutToCapacity) {
    const bytes data = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(port_->write_report(data.data(), data.size(), 1000), platform::io_result::ok);
    bytes buf(8, 0xEE);
    size_t got = 0;
    // A capacity of 3 takes report id 0 plus the first two written bytes; the rest of the report
    // is dropped.
    ASSERT_EQ(port_->read_report(buf.data(), 3, &got, 1000), platform::io_result::ok);
    EXPECT_EQ(got, 3u);
    // Bytes past the capacity keep their 0xEE fill, so the read writes only what fits.
    EXPECT_EQ(buf, (bytes{0x00, 0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(HidrawPortOverFifo, ReadTimesOutAndFlushEmptiesTheQueue) {
    bytes buf(65);
    size_t got = 9;
    EXPECT_EQ(port_->read_report(buf.data(), buf.size(), &got, 20), platform::io_result::timeout);
    // got is reset to 0 on a timeout, not left at its earlier 9.
    EXPECT_EQ(got, 0u);

    const bytes data(65, 0x5A);
    ASSERT_EQ(port_->write_report(data.data(), data.size(), 1000), platform::io_result::ok);
    // The flush discards the queued report, so the zero-timeout read below finds nothing.
    EXPECT_TRUE(port_->flush_input());
    EXPECT_EQ(port_->read_report(buf.data(), buf.size(), &got, 0), platform::io_result::timeout);
}

TEST_F(HidrawPortOverFifo, FeatureRequestOnANonHidNodeFails) {
    uint8_t buf[65];
    size_t got = 5;
    // A feature request fails on a node that is not a HID device, and it still zeroes got.
    EXPECT_EQ(port_->get_feature(0, buf, sizeof buf, &got, 100), platform::io_result::failed);
    EXPECT_EQ(got, 0u);
}

TEST_F(HidrawPortOverFifo, RefusesBadArguments) {
    uint8_t buf[8] = {};
    size_t got = 0;
    // One byte over hid_report_max, so the write is refused on size alone.
    bytes huge(platform::hid_report_max + 1);
    EXPECT_EQ(port_->write_report(nullptr, 8, 10), platform::io_result::failed);
    EXPECT_EQ(port_->write_report(huge.data(), huge.size(), 10), platform::io_result::failed);
    EXPECT_EQ(port_->read_report(buf, 0, &got, 0), platform::io_result::failed);
    EXPECT_EQ(port_->read_report(nullptr, 8, &got, 0), platform::io_result::failed);
    EXPECT_EQ(port_->get_feature(0, buf, 8, nullptr, 0), platform::io_result::failed);
}

}  // namespace
}  // namespace r5::test
