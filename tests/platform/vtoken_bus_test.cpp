// The platform layer against the virtual token on a private bus: discovery,
// capabilities, a command frame through HID reports, a SCSI INQUIRY, and
// unplugging.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/hid_port.h"
#include "platform/scsi_port.h"
#include "bus_client.h"
#include "vtoken_process.h"

namespace r5::test {
namespace {

using platform::io_result;

// Each test gets a private bus directory. R5_VDEV_DIR points the platform layer at it during the
// test and is removed in TearDown so later tests do not see it.
class VtokenBus : public ::testing::Test {
protected:
    void SetUp() override { setenv("R5_VDEV_DIR", bus_.path().c_str(), 1); }
    void TearDown() override { unsetenv("R5_VDEV_DIR"); }

    // The virtual token is placed on this test's bus and exposes the comma-separated interfaces
    // given.
    vtoken_options options(const std::string &interfaces) const {
        vtoken_options o;
        o.bus_dir = bus_.path();
        o.interfaces = interfaces;
        return o;
    }

    temp_dir bus_{"r5pt-bus"};
};

// A command frame in 63-byte chunks, one per 65-byte output report.
std::vector<bytes> chunk_reports(const bytes &command, uint8_t seq) {
    // The frame is a 23-byte header followed by the command. For the 5-byte command used below,
    // bytes 16-17 hold 8 (length plus 3, low byte first), bytes 21-22 hold 5 (high byte first),
    // and the frame is 28 bytes.
    bytes frame(23, 0);
    frame[0] = 0xFE;
    frame[1] = 0x01;
    frame[16] = static_cast<uint8_t>((command.size() + 3) & 0xFF);
    frame[17] = static_cast<uint8_t>((command.size() + 3) >> 8);
    frame[19] = seq;
    frame[20] = 0x12;
    frame[21] = static_cast<uint8_t>(command.size() >> 8);
    frame[22] = static_cast<uint8_t>(command.size() & 0xFF);
    frame.insert(frame.end(), command.begin(), command.end());

    std::vector<bytes> reports;
    for (size_t off = 0; off < frame.size(); off += 63) {
        const size_t n = std::min<size_t>(63, frame.size() - off);
        bytes r(65, 0);
        // Byte 0 stays report id 0. Byte 1 holds the chunk length, at most 63 so it fits in the
        // low six bits, with 0x80 on the first chunk and 0x40 on the last. A 28-byte frame is one
        // report with byte 1 equal to 0xDC.
        r[1] = static_cast<uint8_t>(n | (off == 0 ? 0x80 : 0) | (off + n == frame.size() ? 0x40 : 0));
        std::copy(frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n),
                  r.begin() + 2);
        reports.push_back(r);
    }
    return reports;
}

TEST_F(VtokenBus, DiscoversBothInterfacesWithTheirKinds) {
    vtoken_process token(options("hid,disk"));
    const auto hid = platform::enumerate_hid({"vid_7d3e&pid_4e9d"}, 32);
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(hid[0], hid_socket_name("R5VT0001"));
    // The chunked token reports 65-byte output reports, which are the 64-byte reports plus the id
    // byte written by chunk_reports.
    EXPECT_EQ(platform::hid_output_report_length(hid[0]), 65);

    const auto disks = platform::enumerate_disks("r5", 32);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0], disk_socket_name("R5VT0001"));
    // A disk path text has no "hid" in it, so the disk and HID listings stay apart.
    EXPECT_EQ(disks[0].find("hid"), std::string::npos);
}

TEST_F(VtokenBus, WholeFrameTokenReportsItsLength) {
    vtoken_process token(options("hid-whole"));
    const auto hid = platform::enumerate_hid({"vid_7d3e&pid_4e9d"}, 32);
    ASSERT_EQ(hid.size(), 1u);
    // The whole-frame variant reports 1093-byte output reports rather than 65.
    EXPECT_EQ(platform::hid_output_report_length(hid[0]), 1093);
}

TEST_F(VtokenBus, CommandFrameTravelsAsChunkReports) {
    vtoken_process token(options("hid"));
    auto port = platform::open_hid(hid_socket_name("R5VT0001"));
    ASSERT_NE(port, nullptr);
    // The input is flushed before sending so a stale report cannot be taken for the reply.
    ASSERT_TRUE(port->flush_input());
    const uint8_t seq = 7;
    for (const bytes &r : chunk_reports({0x00, 0x84, 0x00, 0x00, 0x08}, seq))
        ASSERT_EQ(port->write_report(r.data(), r.size(), 2000), io_result::ok);

    bytes frame;
    // Chunks are gathered using byte 1's low six bits as the length until one carries the
    // last-chunk flag 0x40, with at most 40 reads.
    for (int i = 0; i < 40; ++i) {
        bytes report(65);
        size_t got = 0;
        ASSERT_EQ(port->read_report(report.data(), report.size(), &got, 5000), io_result::ok);
        ASSERT_EQ(got, 65u);
        const size_t n = report[1] & 0x3F;
        frame.insert(frame.end(), report.begin() + 2, report.begin() + 2 + static_cast<long>(n));
        if (report[1] & 0x40)
            break;
    }
    ASSERT_GE(frame.size(), 25u);
    EXPECT_TRUE(frame[0] == 0xAA || frame[1] == 0xAA);
    EXPECT_EQ(frame[19], seq);
    EXPECT_EQ(frame[20], 0x12);
    // The reply length sits big-endian in bytes 21-22, as in the command, and must fit after the
    // 23-byte header.
    const size_t reply_len = static_cast<size_t>(frame[21] << 8 | frame[22]);
    EXPECT_GE(reply_len, 2u);  // at least the status word
    EXPECT_LE(23 + reply_len, frame.size());
}

TEST_F(VtokenBus, DiskAnswersInquiry) {
    vtoken_process token(options("disk"));
    auto port = platform::open_scsi(disk_socket_name("R5VT0001"));
    ASSERT_NE(port, nullptr);
    // A 12-byte INQUIRY whose allocation length 0x80, 128, matches the data buffer.
    const uint8_t inquiry[12] = {0x12, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[128] = {};
    const auto r = port->run(inquiry, sizeof inquiry, platform::scsi_direction::in, data, sizeof data, 5000);
    ASSERT_EQ(r.io, io_result::ok);
    EXPECT_EQ(r.scsi_status, 0);
    EXPECT_GT(r.moved, 0u);
    EXPECT_LE(r.moved, sizeof data);
    EXPECT_NE(data[0], 0);  // a present token reports a device type
}

TEST_F(VtokenBus, UnplugEndsTheConnectionAndTheListing) {
    vtoken_process token(options("hid"));
    auto port = platform::open_hid(hid_socket_name("R5VT0001"));
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(token.control("unplug"), "ok");

    EXPECT_TRUE(platform::enumerate_hid({"vid_7d3e"}, 32).empty());
    const auto reports = chunk_reports({0x00, 0x84, 0x00, 0x00, 0x08}, 1);
    bytes buf(65);
    size_t got = 0;
    const io_result w = port->write_report(reports[0].data(), reports[0].size(), 2000);
    const io_result r = port->read_report(buf.data(), buf.size(), &got, 5000);
    // After the unplug the write or the read must fail; which one depends on when the port sees
    // the closed connection.
    EXPECT_TRUE(w == io_result::failed || r == io_result::failed);
    int error = 0;
    EXPECT_EQ(platform::open_hid(hid_socket_name("R5VT0001"), &error), nullptr);
    // Once unplugged the socket is gone, so a new open fails with ENOENT.
    EXPECT_EQ(error, ENOENT);

    // Plugging back in restores both the listing and the ability to open.
    ASSERT_EQ(token.control("plug"), "ok");
    EXPECT_EQ(platform::enumerate_hid({"vid_7d3e"}, 32).size(), 1u);
    EXPECT_NE(platform::open_hid(hid_socket_name("R5VT0001")), nullptr);
}

}  // namespace
}  // namespace r5::test
