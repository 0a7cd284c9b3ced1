// HID and disk access on SetupAPI, hid.dll and DeviceIoControl, as far as a
// machine without a token shows them: under Wine the HID class holds only
// Wine's own virtual mouse and keyboard, and there is no disk interface and
// no SCSI pass-through. Enumeration runs and filters, missing devices fail
// cleanly, and a device or handle that refuses a request gives a failure,
// never a hang.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hid_port.h"
#include "platform/path_text.h"
#include "platform/scsi_port.h"
#include "platform/windows/win_disk.h"
#include "platform/windows/win_hid.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using platform::io_result;

const char hid_prefix[] = "\\\\?\\hid#";
const char token_hid_pattern[] = "vid_7d3e&pid_4e9d";
const char missing_hid[] = "\\\\?\\hid#vid_7d3e&pid_4e9d#9&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char missing_disk[] =
    "\\\\?\\usbstor#disk&ven_r5&prod_token&rev_1.00#0000#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// "vid_xxxx&pid_xxxx" of a HID path, or "".
std::string ids_of(const std::string &path) {
    const size_t at = path.find("vid_");
    return at == std::string::npos ? std::string() : path.substr(at, 17);
}

TEST(HidDiscovery, ListsPresentInterfacesAndFiltersThem) {
    const std::vector<std::string> all = platform::winhid::enumerate({hid_prefix}, 32);
    ASSERT_FALSE(all.empty()) << "no HID interface listed at all";
    for (const std::string &p : all) {
        EXPECT_EQ(p.compare(0, sizeof hid_prefix - 1, hid_prefix), 0) << p;
        EXPECT_EQ(p, platform::lower_ascii(p));
        EXPECT_LE(p.size(), platform::path_text_max);
    }
    // Each interface's own ids find it, and only paths that carry them.
    for (const std::string &p : all) {
        const std::string ids = ids_of(p);
        ASSERT_FALSE(ids.empty()) << p;
        const std::vector<std::string> found = platform::winhid::enumerate({"nothing-like-this", ids}, 32);
        EXPECT_NE(std::find(found.begin(), found.end(), p), found.end()) << ids;
        for (const std::string &f : found)
            EXPECT_NE(f.find(ids), std::string::npos) << f;
    }
    EXPECT_EQ(platform::winhid::enumerate({hid_prefix}, 1),
              std::vector<std::string>(all.begin(), all.begin() + 1));
    EXPECT_TRUE(platform::winhid::enumerate({}, 32).empty());
    EXPECT_TRUE(platform::winhid::enumerate({""}, 32).empty());

    // The device layer's port sees the same, and no token here.
    std::vector<std::string> expected;
    for (const std::string &p : all) {
        if (p.find(token_hid_pattern) != std::string::npos)
            expected.push_back(p);
    }
    EXPECT_EQ(platform::enumerate_hid({token_hid_pattern}, 32), expected);
}

TEST(HidDevice, MissingInterfaceFailsCleanly) {
    int err = 0;
    EXPECT_EQ(platform::open_hid(missing_hid, &err), nullptr);
    EXPECT_TRUE(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) << err;
    EXPECT_EQ(platform::open_hid("", nullptr), nullptr);
    EXPECT_EQ(platform::hid_output_report_length(missing_hid), -1);
}

// A listed interface without output or feature reports (what Wine's virtual
// devices are): its capabilities read, and every transfer it cannot do
// fails or times out instead of hanging.
TEST(HidDevice, InterfaceWithoutOutputReportsRefusesThem) {
    std::string path;
    for (const std::string &p : platform::winhid::enumerate({hid_prefix}, 32)) {
        if (platform::hid_output_report_length(p) == 0) {
            path = p;
            break;
        }
    }
    if (path.empty())
        GTEST_SKIP() << "no openable HID interface without output reports";
    int err = 0;
    std::unique_ptr<platform::hid_port> port = platform::open_hid(path, &err);
    ASSERT_NE(port, nullptr) << err;

    uint8_t report[65] = {0};
    EXPECT_EQ(port->write_report(report, sizeof report, 1000), io_result::failed);
    uint8_t buf[65];
    size_t got = 99;
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 20), io_result::timeout);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(port->get_feature(0, buf, sizeof buf, &got, 1000), io_result::failed);

    // Arguments no report can have.
    EXPECT_EQ(port->write_report(nullptr, 65, 1000), io_result::failed);
    EXPECT_EQ(port->write_report(report, 0, 1000), io_result::failed);
    std::vector<uint8_t> huge(platform::hid_report_max + 1, 0);
    EXPECT_EQ(port->write_report(huge.data(), huge.size(), 1000), io_result::failed);
    EXPECT_EQ(port->read_report(nullptr, 65, &got, 1000), io_result::failed);
    EXPECT_EQ(port->read_report(buf, 0, &got, 1000), io_result::failed);
    EXPECT_EQ(port->get_feature(0, buf, sizeof buf, nullptr, 1000), io_result::failed);
}

TEST(DiskDiscovery, NoDiskInterfaceMatchesWithoutAToken) {
    EXPECT_TRUE(platform::enumerate_disks("r5", 32).empty());
    EXPECT_TRUE(platform::enumerate_disks("", 32).empty());  // an empty text matches nothing
    int err = 0;
    EXPECT_EQ(platform::open_scsi(missing_disk, &err), nullptr);
    EXPECT_TRUE(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) << err;
}

// A handle that is no SCSI device (a plain file) refuses pass-through: the
// request fails and nothing is copied to the caller.
TEST(DiskDevice, HandleWithoutPassThroughFailsCleanly) {
    char dir[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    const std::string file = std::string(dir) + wintest::unique_name("r5-not-a-disk");
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    {
        // Held without sharing: the open fails with the system's reason.
        int err = 0;
        EXPECT_EQ(platform::windisk::open(file, &err), nullptr);
        EXPECT_EQ(err, ERROR_SHARING_VIOLATION);
    }
    CloseHandle(h);

    int err = 0;
    std::unique_ptr<platform::scsi_port> port = platform::windisk::open(file, &err);
    ASSERT_NE(port, nullptr) << err;
    port->disable_media_change();  // refused, and that is all

    const uint8_t inquiry[12] = {0x12, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[128];
    std::fill(std::begin(data), std::end(data), 0xEE);
    platform::scsi_result r =
        port->run(inquiry, sizeof inquiry, platform::scsi_direction::in, data, sizeof data, 2000);
    EXPECT_NE(r.io, io_result::ok);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(data[0], 0xEE);

    struct row {
        const uint8_t *cdb;
        size_t cdb_len;
        uint8_t *buf;
        size_t len;
    };
    const row refused[] = {
        {nullptr, 12, data, sizeof data},
        {inquiry, 0, data, sizeof data},
        {inquiry, 17, data, sizeof data},
        {inquiry, 12, nullptr, 16},
        {inquiry, 12, data, platform::scsi_data_max + 1},
    };
    for (const row &x : refused) {
        const platform::scsi_result rr =
            port->run(x.cdb, x.cdb_len, platform::scsi_direction::in, x.buf, x.len, 2000);
        EXPECT_EQ(rr.io, io_result::failed) << x.cdb_len << " " << x.len;
        EXPECT_EQ(rr.moved, 0u);
    }
    port.reset();
    EXPECT_TRUE(DeleteFileA(file.c_str()));
}

}  // namespace
}  // namespace r5::test
