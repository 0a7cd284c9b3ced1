// SCSI command blocks over the virtual bus against scripted devices.
#include <algorithm>
#include <future>
#include <sys/socket.h>

#include "bus_fixture.h"
#include "platform/scsi_port.h"

namespace r5::test {
namespace {

using platform::io_result;
using platform::scsi_direction;

const std::string disk_name = "usbstor#disk&ven_quibex&prod_r5&rev_1.00#0001";
// Two 12-byte command blocks differing only in their second byte; send_block is used with data out
// and recv_block with data in.
const bytes send_block = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
const bytes recv_block = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};

using BusScsi = bus_test;

// The request the host must put on the wire.
bytes scsi_request(const bytes &cdb, bool in, uint32_t capacity, const bytes &out) {
    // Layout: type 0x04, the command block zero-padded to 16 bytes, its real length, 1 for data in
    // or 0 for out, the capacity as four little-endian bytes, then any outgoing data. For
    // recv_block, in, capacity 64 and no data that is 1 + 16 + 1 + 1 + 4 = 23 bytes ending 12, 1,
    // 64, 0, 0, 0, 0.
    bytes m{0x04};
    bytes field = cdb;
    field.resize(16, 0);
    m.insert(m.end(), field.begin(), field.end());
    m.push_back(static_cast<uint8_t>(cdb.size()));
    m.push_back(in ? 1 : 0);
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(capacity >> (8 * i)));
    m.insert(m.end(), out.begin(), out.end());
    return m;
}

TEST_F(BusScsi, DataOutCarriesBlockAndData) {
    const bytes frame = {0x12, 0x00, 0x02, 0x80, 0x50};
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        // For data out the capacity field is 0 and the five frame bytes follow the header.
        EXPECT_EQ(device_recv(fd), scsi_request(send_block, false, 0, frame));
        // The answer holds status 0 and no data; the host must still report all five bytes as
        // moved.
        device_send(fd, bytes{0x84, 0x00});
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    bytes data = frame;
    const auto r =
        port->run(send_block.data(), send_block.size(), scsi_direction::out, data.data(), data.size(), 2000);
    EXPECT_EQ(r.io, io_result::ok);
    EXPECT_EQ(r.scsi_status, 0);
    EXPECT_EQ(r.moved, frame.size());
}

TEST_F(BusScsi, DataInIsBoundedByCapacity) {
    struct row {
        bytes answer_data;
        size_t capacity;
        size_t moved;
    };
    // Each row gives the data the device answers with, the capacity offered and the length the
    // host must report.
    const row rows[] = {
        {{0x12, 0x00, 0x02, 0x90, 0x00}, 64, 5},
        {{}, 64, 0},
        {bytes(100, 0x5A), 64, 64},  // a device that sends too much is cut
        {bytes(64, 0x5A), 64, 64},
    };
    for (const row &r : rows) {
        {
            scripted_device dev(dir_, disk_name, [&](int fd, int) {
                EXPECT_EQ(device_recv(fd),
                          scsi_request(recv_block, true, static_cast<uint32_t>(r.capacity), {}));
                // The answer is type 0x84, status byte 0, then the row's data.
                device_send(fd, message(0x84, [&] {
                                bytes b{0x00};
                                b.insert(b.end(), r.answer_data.begin(), r.answer_data.end());
                                return b;
                            }()));
            });
            auto port = platform::open_scsi(disk_name);
            ASSERT_NE(port, nullptr);
            bytes buf(r.capacity + 16, 0xEE);
            const auto res = port->run(recv_block.data(), recv_block.size(), scsi_direction::in, buf.data(),
                                       r.capacity, 2000);
            EXPECT_EQ(res.io, io_result::ok);
            EXPECT_EQ(res.moved, r.moved);
            EXPECT_TRUE(std::equal(buf.data(), buf.data() + r.moved, r.answer_data.begin()));
            // buf[capacity] is the first byte past the offered area and must keep its 0xEE fill.
            EXPECT_EQ(buf[r.capacity], 0xEE) << "wrote past the capacity";
        }
        unlink(path_of(disk_name).c_str());
    }
}

TEST_F(BusScsi, ReportsScsiStatus) {
    const bytes inquiry = {0x12, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        // The capacity field is 128, the size of buf.
        EXPECT_EQ(device_recv(fd), scsi_request(inquiry, true, 128, {}));
        // The status byte 0x02 comes with no data, so io is ok, scsi_status is 0x02 and nothing is
        // moved.
        device_send(fd, bytes{0x84, 0x02});
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    uint8_t buf[128];
    const auto r = port->run(inquiry.data(), inquiry.size(), scsi_direction::in, buf, sizeof buf, 2000);
    EXPECT_EQ(r.io, io_result::ok);
    EXPECT_EQ(r.scsi_status, 0x02);
    EXPECT_EQ(r.moved, 0u);
}

TEST_F(BusScsi, AnswerWithoutStatusFails) {
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        device_recv(fd);
        // An answer with only its type byte and no status must make the call fail.
        device_send(fd, bytes{0x84});
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    uint8_t buf[16];
    EXPECT_EQ(port->run(recv_block.data(), 12, scsi_direction::in, buf, sizeof buf, 2000).io,
              io_result::failed);
}

TEST_F(BusScsi, LateAnswerOfAnAbandonedCommandIsNotTakenForTheNext) {
    gate gave_up;
    gate late_sent;
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        // The first command's answer is held back until the host has given up after 20 ms.
        EXPECT_FALSE(device_recv(fd).empty());  // first command: left unanswered
        gave_up.wait();
        device_send(fd, bytes{0x84, 0x02});  // ... until after the host gave up
        late_sent.open();
        EXPECT_FALSE(device_recv(fd).empty());
        device_send(fd, bytes{0x84, 0x00, 0x12, 0x00, 0x00});
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    uint8_t buf[16];
    EXPECT_EQ(port->run(recv_block.data(), 12, scsi_direction::in, buf, sizeof buf, 20).io,
              io_result::timeout);
    gave_up.open();
    late_sent.wait();
    // If the stale {0x84, 0x02} answer were taken, this call would see status 2 and no data; the
    // expected status 0 with three bytes comes only from the second answer.
    const auto r = port->run(recv_block.data(), 12, scsi_direction::in, buf, sizeof buf, 5000);
    EXPECT_EQ(r.io, io_result::ok);
    EXPECT_EQ(r.scsi_status, 0);
    EXPECT_EQ(r.moved, 3u);
}

TEST_F(BusScsi, LargestDataAreaTravelsBothWays) {
    const bytes big(platform::scsi_data_max, 0xA5);
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        const bytes req = device_recv(fd);
        // The request is the 23-byte header followed by all scsi_data_max data bytes.
        EXPECT_EQ(req.size(), 1 + 16 + 1 + 1 + 4 + big.size());
        device_send(fd, bytes{0x84, 0x00});
        EXPECT_FALSE(device_recv(fd).empty());
        device_send(fd, message(0x84, [&] {
                        bytes b{0x00};
                        b.insert(b.end(), big.begin(), big.end());
                        return b;
                    }()));
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    bytes data = big;
    EXPECT_EQ(port->run(send_block.data(), 12, scsi_direction::out, data.data(), data.size(), 5000).moved,
              big.size());
    bytes in(big.size());
    const auto r = port->run(recv_block.data(), 12, scsi_direction::in, in.data(), in.size(), 5000);
    EXPECT_EQ(r.moved, big.size());
    EXPECT_EQ(in, big);
}

TEST_F(BusScsi, RefusesBadRequestsUnsent) {
    gate checked;
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        checked.wait();
        EXPECT_TRUE(device_recv(fd, 50).empty());
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    // One byte more than scsi_data_max, used by the last row.
    bytes data(platform::scsi_data_max + 1);
    // Seventeen bytes so that the length-17 row points at readable memory.
    const uint8_t cdb[17] = {0xFE};
    struct row {
        const uint8_t *cdb;
        size_t cdb_len;
        uint8_t *data;
        size_t len;
    };
    // Rows: null command block, block length 0, block length 17, null data with a nonzero length,
    // and data longer than scsi_data_max; each is tried in both directions.
    const row rows[] = {
        {nullptr, 12, data.data(), 8},       {cdb, 0, data.data(), 8},
        {cdb, 17, data.data(), 8},           {cdb, 12, nullptr, 8},
        {cdb, 12, data.data(), data.size()},
    };
    for (const row &r : rows) {
        for (auto dir : {scsi_direction::in, scsi_direction::out})
            EXPECT_EQ(port->run(r.cdb, r.cdb_len, dir, r.data, r.len, 100).io, io_result::failed);
    }
    // Opened after every call has returned, so the device's check for silence covers all of them.
    checked.open();
}

TEST_F(BusScsi, ClosedConnectionFails) {
    gate closed;
    scripted_device dev(dir_, disk_name, [&](int fd, int) {
        // The host's next command must fail because the device has already shut the connection.
        shutdown(fd, SHUT_RDWR);
        closed.open();
    });
    auto port = platform::open_scsi(disk_name);
    ASSERT_NE(port, nullptr);
    closed.wait();
    uint8_t buf[16];
    EXPECT_EQ(port->run(recv_block.data(), 12, scsi_direction::in, buf, sizeof buf, 1000).io,
              io_result::failed);
}

}  // namespace
}  // namespace r5::test
