// HID reports over the virtual bus against scripted devices.
#include <algorithm>
#include <future>
#include <sys/socket.h>

#include "bus_fixture.h"
#include "platform/hid_port.h"

namespace r5::test {
namespace {

using platform::io_result;

const std::string hid_name = "hid#vid_7d3e&pid_4e9d#0001";

using BusHid = bus_test;

// Bytes run seed, seed + 1, ... wrapping at 256, then byte 0 is set to zero; report_of(3, 7) is
// {0, 8, 9}.
bytes report_of(size_t len, uint8_t seed) {
    bytes r(len);
    for (size_t i = 0; i < len; ++i)
        r[i] = static_cast<uint8_t>(seed + i);
    r[0] = 0;  // report id
    return r;
}

// The device expects the report sent as a 0x01 message with the bytes unchanged and answers with a
// 0x81 message whose body read_report must return whole, here 1093 bytes.
TEST_F(BusHid, WritesAndReadsReports) {
    const bytes out = report_of(65, 7);
    const bytes in = report_of(1093, 50);
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        EXPECT_EQ(device_recv(fd), message(0x01, out));
        device_send(fd, message(0x81, in));
    });

    int error = -1;
    auto port = platform::open_hid(hid_name, &error);
    ASSERT_NE(port, nullptr) << error;
    ASSERT_EQ(port->write_report(out.data(), out.size(), 2000), io_result::ok);

    // The buffer is exactly as long as the incoming report.
    bytes buf(1093, 0xEE);
    size_t got = 0;
    ASSERT_EQ(port->read_report(buf.data(), buf.size(), &got, 5000), io_result::ok);
    EXPECT_EQ(got, in.size());
    EXPECT_EQ(buf, in);
}

TEST_F(BusHid, ReadTimesOutWhenNothingArrives) {
    gate done;
    // The script holds the connection open until the reads are over, so they time out instead of
    // failing on a hang-up.
    scripted_device dev(dir_, hid_name, [&](int, int) { done.wait(); });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    uint8_t buf[65];
    // got starts at 99 to show that a time-out sets it to zero.
    size_t got = 99;
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 30), io_result::timeout);
    EXPECT_EQ(got, 0u);
    // A zero time-out also reports timeout when nothing is waiting.
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 0), io_result::timeout);
    done.open();
}

TEST_F(BusHid, InputReportBeforeFeatureAnswerIsKept) {
    // The 0x81 report arrives before the 0x82 answer; get_feature must return the answer and keep
    // the report for a later read_report.
    const bytes early = report_of(65, 1);
    const bytes feature = report_of(65, 100);
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        // report id 0, length 65 little-endian
        EXPECT_EQ(device_recv(fd), (bytes{0x02, 0x00, 65, 0}));
        device_send(fd, message(0x81, early));
        device_send(fd, message(0x82, feature));
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);

    bytes buf(65);
    size_t got = 0;
    ASSERT_EQ(port->get_feature(0, buf.data(), buf.size(), &got, 5000), io_result::ok);
    EXPECT_EQ(buf, feature);
    ASSERT_EQ(got, feature.size());

    // The kept report is returned at once with a zero time-out.
    ASSERT_EQ(port->read_report(buf.data(), buf.size(), &got, 0), io_result::ok);
    EXPECT_EQ(buf, early);
}

TEST_F(BusHid, CapsAnswerKeepsEarlierInputReportsInOrder) {
    gate sent;
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        device_send(fd, message(0x81, report_of(65, 1)));
        device_send(fd, message(0x81, report_of(65, 2)));
        sent.open();
        // The request carries report id 5 and length 16, the size of feat.
        EXPECT_EQ(device_recv(fd), (bytes{0x02, 0x05, 0x10, 0x00}));
        device_send(fd, message(0x81, report_of(65, 3)));
        device_send(fd, message(0x82, bytes{0x05, 0xAB}));
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    // Both early reports are in the socket before the feature request is sent.
    sent.wait();

    uint8_t feat[16];
    size_t got = 0;
    ASSERT_EQ(port->get_feature(5, feat, sizeof feat, &got, 5000), io_result::ok);
    // The answer's body is two bytes including the report id, and got counts both.
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(feat[0], 0x05);
    EXPECT_EQ(feat[1], 0xAB);

    // The two reports sent before the request and the one sent between request and answer come
    // back in arrival order.
    for (uint8_t seed : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        bytes buf(65);
        ASSERT_EQ(port->read_report(buf.data(), buf.size(), &got, 0), io_result::ok);
        EXPECT_EQ(buf, report_of(65, seed));
    }
}

TEST_F(BusHid, FlushDiscardsWaitingAndKeptReports) {
    gate sent;
    gate flushed;
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        EXPECT_EQ(device_recv(fd).at(0), 0x02);
        device_send(fd, message(0x81, report_of(65, 1)));  // kept by get_feature
        device_send(fd, message(0x82, bytes{0}));
        device_send(fd, message(0x81, report_of(65, 2)));  // waiting in the socket
        device_send(fd, message(0x84, bytes{0}));          // a stale answer
        sent.open();
        flushed.wait();
        device_send(fd, message(0x81, report_of(65, 9)));
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    uint8_t feat[65];
    size_t got = 0;
    ASSERT_EQ(port->get_feature(0, feat, sizeof feat, &got, 5000), io_result::ok);
    // All four messages have been sent before the flush, so none of them arrives after it.
    sent.wait();

    // The flush must drop both the report kept by get_feature (seed 1) and those still in the
    // socket (seed 2 and the 0x84 message).
    EXPECT_TRUE(port->flush_input());
    bytes buf(65);
    EXPECT_EQ(port->read_report(buf.data(), buf.size(), &got, 0), io_result::timeout);
    // Only after the gate opens does the device send the report with seed 9, which must be the
    // next one read.
    flushed.open();
    ASSERT_EQ(port->read_report(buf.data(), buf.size(), &got, 5000), io_result::ok);
    EXPECT_EQ(buf, report_of(65, 9));
}

TEST_F(BusHid, ClosedConnectionFails) {
    gate closed;
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        // shutdown ends the connection for both sides before the host's calls; the gate makes the
        // test wait for it.
        shutdown(fd, SHUT_RDWR);
        closed.open();
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    closed.wait();

    const bytes out = report_of(65, 0);
    uint8_t buf[65];
    size_t got = 0;
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 1000), io_result::failed);
    EXPECT_EQ(port->write_report(out.data(), out.size(), 1000), io_result::failed);
    EXPECT_FALSE(port->flush_input());
    EXPECT_EQ(port->get_feature(0, buf, sizeof buf, &got, 1000), io_result::failed);
}

TEST_F(BusHid, FeatureRequestFailsWhenDeviceHangsUpInstead) {
    // The device reads the feature request and returns without answering, which closes the
    // connection; the call must report failed rather than wait.
    scripted_device dev(dir_, hid_name, [&](int fd, int) { device_recv(fd); });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    uint8_t buf[65];
    size_t got = 0;
    EXPECT_EQ(port->get_feature(0, buf, sizeof buf, &got, 5000), io_result::failed);
}

TEST_F(BusHid, OversizedMessagesAreCutToTheCallersCapacity) {
    const bytes big = report_of(6000, 3);
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        device_send(fd, message(0x81, big));
        // The length field 8 in the request is the capacity the caller passed to get_feature.
        EXPECT_EQ(device_recv(fd), (bytes{0x02, 0x00, 8, 0}));
        device_send(fd, message(0x82, big));
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);

    bytes buf(80, 0xEE);
    size_t got = 0;
    // The 6000-byte report is cut to the 65 bytes offered; buf[65] keeps its 0xEE fill.
    ASSERT_EQ(port->read_report(buf.data(), 65, &got, 5000), io_result::ok);
    EXPECT_EQ(got, 65u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 65, big.begin()));
    EXPECT_EQ(buf[65], 0xEE);

    bytes feat(16, 0xEE);
    ASSERT_EQ(port->get_feature(0, feat.data(), 8, &got, 5000), io_result::ok);
    EXPECT_EQ(got, 8u);
    EXPECT_TRUE(std::equal(feat.begin(), feat.begin() + 8, big.begin()));
    EXPECT_EQ(feat[8], 0xEE);
}

TEST_F(BusHid, KeptQueueIsBounded) {
    const size_t extra = 10;
    gate sent;
    gate done;
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        // Sends hid_kept_reports_max + 10 reports, each with its index in body byte 1, all before
        // the feature request.
        for (size_t i = 0; i < platform::hid_kept_reports_max + extra; ++i)
            device_send(fd, message(0x81, bytes{0, static_cast<uint8_t>(i)}));
        sent.open();
        EXPECT_EQ(device_recv(fd).at(0), 0x02);
        device_send(fd, message(0x82, bytes{0}));
        done.wait();  // stay connected until the reads are over
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    sent.wait();
    uint8_t buf[4];
    size_t got = 0;
    // get_feature reads past all these reports to its answer and keeps only the newest
    // hid_kept_reports_max of them.
    ASSERT_EQ(port->get_feature(0, buf, sizeof buf, &got, 5000), io_result::ok);

    // The oldest reports gave way; the newest are there, in order.
    for (size_t i = extra; i < platform::hid_kept_reports_max + extra; ++i) {
        ASSERT_EQ(port->read_report(buf, sizeof buf, &got, 0), io_result::ok);
        ASSERT_EQ(got, 2u);
        EXPECT_EQ(buf[1], static_cast<uint8_t>(i));
    }
    // After the kept reports are read, nothing is left.
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 0), io_result::timeout);
    done.open();
}

TEST_F(BusHid, RefusesBadArguments) {
    gate checked;
    scripted_device dev(dir_, hid_name, [&](int fd, int) {
        // The script waits until every refused call has returned, then checks for 50 ms that no
        // message came.
        checked.wait();
        // Nothing was sent for any refused call.
        EXPECT_TRUE(device_recv(fd, 50).empty());
    });
    auto port = platform::open_hid(hid_name);
    ASSERT_NE(port, nullptr);
    // One byte more than hid_report_max; it is also used with a length of zero.
    bytes huge(platform::hid_report_max + 1);
    uint8_t buf[8];
    size_t got = 0;
    // Each case in turn: null data, zero length, data longer than hid_report_max, a null got
    // pointer.
    EXPECT_EQ(port->write_report(nullptr, 65, 100), io_result::failed);
    EXPECT_EQ(port->write_report(huge.data(), 0, 100), io_result::failed);
    EXPECT_EQ(port->write_report(huge.data(), huge.size(), 100), io_result::failed);
    EXPECT_EQ(port->read_report(nullptr, 8, &got, 0), io_result::failed);
    EXPECT_EQ(port->read_report(buf, 0, &got, 0), io_result::failed);
    EXPECT_EQ(port->read_report(buf, 8, nullptr, 0), io_result::failed);
    EXPECT_EQ(port->get_feature(0, nullptr, 8, &got, 0), io_result::failed);
    EXPECT_EQ(port->get_feature(0, buf, 0, &got, 0), io_result::failed);
    checked.open();
}

}  // namespace
}  // namespace r5::test
