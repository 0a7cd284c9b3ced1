// device_winscsi against a scripted disk interface: command blocks, the disk
// frame both ways, INQUIRY, the maximum-transfer query, control and bulk.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "inproc_fixture.h"
#include "device/device_winscsi.h"
#include "scripted_device.h"

namespace r5 {
namespace {

using test::msg_bytes;

const char disk_path[] = "usbstor#disk&ven_test&prod_r5&rev_1.00#d1";

// One SCSI request as the device sees it.
struct scsi_request {
    // Always 16 bytes, copied from message bytes 1 to 16, so tests compare it with a block padded
    // by cdb16.
    msg_bytes cdb;  // 16 bytes
    // Taken from message byte 17: how many of the 16 block bytes the device says are in use.
    uint8_t cdb_len = 0;
    // True only when message byte 18 equals 1; any other value is treated as an outgoing request.
    bool data_in = false;
    // Most bytes the device will accept back, read little-endian from message bytes 19 to 22.
    uint32_t capacity = 0;
    // Everything after the 23-byte header; empty when the request carries no outgoing data.
    msg_bytes data_out;
};

// What a handler returns: a status byte, where nonzero makes the device report failure, and the
// bytes sent back for a data-in request.
struct scsi_answer {
    uint8_t status = 0;
    msg_bytes data_in;
};

// Decodes one bus_scsi message: byte 0 is the message kind, 1 to 16 the block, 17 its length, 18
// the direction, 19 to 22 the capacity and the rest outgoing data. The message must hold at least
// 23 bytes.
scsi_request parse(const msg_bytes &m) {
    scsi_request r;
    r.cdb.assign(m.begin() + 1, m.begin() + 17);
    r.cdb_len = m[17];
    r.data_in = m[18] == 1;
    // Little-endian: bytes 80 00 00 00 give 128, the capacity the probe test expects for INQUIRY.
    r.capacity = static_cast<uint32_t>(m[19]) | static_cast<uint32_t>(m[20]) << 8 |
                 static_cast<uint32_t>(m[21]) << 16 | static_cast<uint32_t>(m[22]) << 24;
    r.data_out.assign(m.begin() + 23, m.end());
    return r;
}

class DiskTest : public test::inproc_fixture {
public:
    using handler = std::function<scsi_answer(const scsi_request &)>;

protected:
    // Registers a scripted token at disk_path whose replies come from h, then opens a
    // device_winscsi on the same path. The token lives in token_ so requests() can read what it
    // received after the test has run.
    std::unique_ptr<device_winscsi> start(handler h) {
        token_ = std::make_unique<test::scripted_device>(devices(), disk_path, [h](const msg_bytes &m) {
            // The capability query is answered with caps_answer(0, 0, 0) so that open() gets a
            // reply.
            if (m[0] == test::bus_get_caps)
                return std::vector<msg_bytes>{test::caps_answer(0, 0, 0)};
            // Other message kinds, and SCSI messages too short for the 23-byte header, get no
            // reply, so parse never sees them from here.
            if (m[0] != test::bus_scsi || m.size() < 23)
                return std::vector<msg_bytes>{};
            scsi_answer a = h(parse(m));
            // The reply is the kind byte, the status, then the data, the layout the device reads
            // its result from.
            msg_bytes out{test::bus_scsi_reply, a.status};
            out.insert(out.end(), a.data_in.begin(), a.data_in.end());
            return std::vector<msg_bytes>{out};
        });
        auto dev = std::make_unique<device_winscsi>(disk_path);
        EXPECT_EQ(dev->open(), 0);
        return dev;
    }
    // Decodes every bus_scsi message the token got, in arrival order, so tests can index the
    // first, second or third request.
    std::vector<scsi_request> requests() const {
        std::vector<scsi_request> out;
        for (const msg_bytes &m : token_->received(test::bus_scsi))
            out.push_back(parse(m));
        return out;
    }

    std::unique_ptr<test::scripted_device> token_;
};

// Pads the leading block bytes with zeros to the 16 that parse stores; for example {0xF9} becomes
// F9 followed by 15 zero bytes.
msg_bytes cdb16(std::initializer_list<uint8_t> first12) {
    msg_bytes c(first12);
    c.resize(16, 0);
    return c;
}

// A 5-byte command goes out under block FE 01 with block length 12 and no data coming back. The
// data is a 3-byte header, tag 12 followed by the length 00 05 big-endian, and then the command.
TEST_F(DiskTest, SendWritesTheDiskFrameUnderTheSendBlock) {
    auto dev = start([](const scsi_request &) { return scsi_answer{}; });
    uint8_t cmd[5] = {0x80, 0x50, 0x00, 0x00, 0x08};
    ASSERT_EQ(dev->send(cmd, sizeof(cmd)), 0);
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cdb, cdb16({0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00}));
    EXPECT_EQ(reqs[0].cdb_len, 12);
    EXPECT_FALSE(reqs[0].data_in);
    EXPECT_EQ(reqs[0].data_out, (msg_bytes{0x12, 0x00, 0x05, 0x80, 0x50, 0x00, 0x00, 0x08}));
}

// Any nonzero status, here 0x02, turns a send into result 1.
TEST_F(DiskTest, FailingStatusFailsSend) {
    auto dev = start([](const scsi_request &) { return scsi_answer{0x02, {}}; });
    uint8_t cmd[1] = {0};
    EXPECT_EQ(dev->send(cmd, 1), 1);
}

// data_in is what the token answers, capacity is the caller's buffer length, and payload is the
// bytes expected when expected is 0.
struct receive_case {
    const char *name;
    msg_bytes data_in;
    size_t capacity;
    int expected;
    msg_bytes payload;
};

class DiskReceive : public DiskTest, public ::testing::WithParamInterface<receive_case> {};

// The buffer has 4 spare bytes filled with 0xCC so any write past len shows up. The request asks
// for capacity + 3 to leave room for the 3-byte header: capacity 64 gives 67.
TEST_P(DiskReceive, FrameChecks) {
    const receive_case &c = GetParam();
    msg_bytes data = c.data_in;
    auto dev = start([data](const scsi_request &) { return scsi_answer{0, data}; });
    msg_bytes buf(c.capacity + 4, 0xCC);
    size_t len = c.capacity;
    ASSERT_EQ(dev->receive(buf.data(), &len), c.expected);
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cdb, cdb16({0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00}));
    EXPECT_TRUE(reqs[0].data_in);
    EXPECT_EQ(reqs[0].capacity, c.capacity + 3);
    // On success len becomes the payload size and the byte after it stays 0xCC; on failure len
    // keeps the caller's capacity.
    if (c.expected == 0) {
        EXPECT_EQ(len, c.payload.size());
        EXPECT_EQ(msg_bytes(buf.data(), buf.data() + len), c.payload);
        EXPECT_EQ(buf[len], 0xCC);
    } else {
        EXPECT_EQ(len, c.capacity);
    }
}

// Results: tag other than 0x12 gives 2; an answer of only four bytes gives 3 even though its
// declared byte is present; a declared length past the bytes received gives 4; extra bytes after
// the payload are ignored. With capacity 4 the request allows 7 bytes, so 6 declared bytes cannot
// all arrive and the answer fails with 4.
INSTANTIATE_TEST_SUITE_P(
    Table, DiskReceive,
    ::testing::Values(
        receive_case{"five_bytes", {0x12, 0x00, 0x02, 0x90, 0x00}, 64, 0, {0x90, 0x00}},
        receive_case{"four_bytes", {0x12, 0x00, 0x01, 0x90}, 64, 3, {}},
        receive_case{"no_tag", {0x13, 0x00, 0x02, 0x90, 0x00}, 64, 2, {}},
        receive_case{"payload_past_data", {0x12, 0x00, 0x03, 0x90, 0x00}, 64, 4, {}},
        receive_case{
            "trailing_bytes_ignored", {0x12, 0x00, 0x02, 0x90, 0x00, 0x77, 0x77}, 64, 0, {0x90, 0x00}},
        // The token may not send more than asked: the request's capacity
        // caps what arrives, so a long payload is cut and then refused.
        receive_case{"payload_over_capacity", {0x12, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 4, 4, {}},
        receive_case{"payload_fills_capacity", {0x12, 0x00, 0x04, 1, 2, 3, 4}, 4, 0, {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<receive_case> &i) { return std::string(i.param.name); });

// A failing status gives 1 after one request. A null length or a null buffer gives 5 and is
// refused before any request is made.
TEST_F(DiskTest, ReceiveFailuresAndMissingArguments) {
    auto dev = start([](const scsi_request &) { return scsi_answer{0x02, {}}; });
    uint8_t buf[8];
    size_t len = sizeof(buf);
    EXPECT_EQ(dev->receive(buf, &len), 1);
    EXPECT_EQ(dev->receive(buf, nullptr), 5);
    EXPECT_EQ(dev->receive(nullptr, &len), 5);
    EXPECT_EQ(requests().size(), 1u);  // refusals send nothing
}

// status and data are what the token answers to the INQUIRY; expected is probe()'s result.
struct inquiry_case {
    uint8_t status;
    msg_bytes data;
    int expected;
};

class DiskProbe : public DiskTest, public ::testing::WithParamInterface<inquiry_case> {};

// probe() sends one INQUIRY block 12 00 00 00 80 asking for up to 0x80 = 128 bytes, and its result
// depends only on the answer.
TEST_P(DiskProbe, InquiryDecidesPresence) {
    const inquiry_case &c = GetParam();
    auto dev = start([c](const scsi_request &) { return scsi_answer{c.status, c.data}; });
    EXPECT_EQ(dev->probe(), c.expected);
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cdb, cdb16({0x12, 0, 0, 0, 0x80}));
    EXPECT_TRUE(reqs[0].data_in);
    EXPECT_EQ(reqs[0].capacity, 128u);
}

// First byte 0x05 gives 0; first byte 0x00 or no data at all gives 2; status 0x02 gives 1 whatever
// the data.
INSTANTIATE_TEST_SUITE_P(Table, DiskProbe,
                         ::testing::Values(inquiry_case{0, {0x05, 0x80, 0x00}, 0},
                                           inquiry_case{0, {0x00, 0x80, 0x00}, 2}, inquiry_case{0, {}, 2},
                                           inquiry_case{0x02, {0x05}, 1}),
                         [](const auto &i) {
                             // Names each case from its status and first data byte, for example
                             // "status0_first5", or "status0_firstnone" for empty data.
                             return "status" + std::to_string(i.param.status) + "_first" +
                                    (i.param.data.empty() ? std::string("none")
                                                          : std::to_string(i.param.data[0]));
                         });

// Although the handler would answer 0x05, after unplug() probe() returns 1, the same code as a
// failing status.
TEST_F(DiskTest, ProbeOfAnUnpluggedDiskFails) {
    auto dev = start([](const scsi_request &) { return scsi_answer{0, {0x05}}; });
    token_->unplug();
    EXPECT_EQ(dev->probe(), 1);
}

// Only block F9 is answered; anything else would fail with status 2. max_transfer() is 0 until the
// query runs; the answer 00 04 00 00 decodes little-endian to 0x400 = 1024, which is both written
// to value and kept by the device.
TEST_F(DiskTest, QueryMaxTransferReadsFourBytesLittleEndian) {
    auto dev = start([](const scsi_request &r) {
        if (r.cdb[0] == 0xF9)
            return scsi_answer{0, {0x00, 0x04, 0x00, 0x00}};
        return scsi_answer{0x02, {}};
    });
    uint32_t value = 0;
    EXPECT_EQ(dev->max_transfer(), 0u);
    ASSERT_EQ(dev->query_max_transfer(&value), 0);
    EXPECT_EQ(value, 1024u);
    EXPECT_EQ(dev->max_transfer(), 1024u);
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cdb, cdb16({0xF9}));
    EXPECT_EQ(reqs[0].capacity, 4u);
}

// A failed query returns 2 and leaves value at its earlier 5.
TEST_F(DiskTest, QueryMaxTransferFailureGives2) {
    auto dev = start([](const scsi_request &) { return scsi_answer{0x02, {}}; });
    uint32_t value = 5;
    EXPECT_EQ(dev->query_max_transfer(&value), 2);
    EXPECT_EQ(value, 5u);
}

// control() puts its parameter in byte 1 after FB and moves no data in either direction.
TEST_F(DiskTest, ControlSendsTheParameterInItsBlock) {
    auto dev = start([](const scsi_request &) { return scsi_answer{}; });
    ASSERT_EQ(dev->control(0x3C), 0);
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cdb, cdb16({0xFB, 0x3C}));
    EXPECT_FALSE(reqs[0].data_in);
    EXPECT_TRUE(reqs[0].data_out.empty());
}

// A token that keeps the bulk data and gives it back, each byte + 1.
DiskTest::handler bulk_token(uint32_t max_transfer) {
    // Held through a shared_ptr so every copy of the returned std::function shares one buffer
    // between the write and the read-back request.
    auto kept = std::make_shared<msg_bytes>();
    return [kept, max_transfer](const scsi_request &r) {
        scsi_answer a;
        // F9 is answered with max_transfer little-endian; FF 01 stores the outgoing data; FF 02
        // returns the stored bytes plus one each. Any other block gets status 0 and no data.
        if (r.cdb[0] == 0xF9) {
            a.data_in = {static_cast<uint8_t>(max_transfer), static_cast<uint8_t>(max_transfer >> 8),
                         static_cast<uint8_t>(max_transfer >> 16), static_cast<uint8_t>(max_transfer >> 24)};
        } else if (r.cdb[0] == 0xFF && r.cdb[1] == 0x01) {
            *kept = r.data_out;
        } else if (r.cdb[0] == 0xFF && r.cdb[1] == 0x02) {
            a.data_in = *kept;
            for (uint8_t &b : a.data_in)
                b = static_cast<uint8_t>(b + 1);
            // Cut to the request's capacity, so the token never returns more bytes than were asked
            // for.
            a.data_in.resize(std::min<size_t>(a.data_in.size(), r.capacity));
        }
        return a;
    };
}

// Requests are the query, the write and the read-back. The write block is FF 01, the parameter 5A,
// 0x11223344 little-endian as 44 33 22 11, then 513 = 0x0201 little-endian as 01 02. The data is
// padded with zeros to 1024 and read back with capacity 1024. Only 513 reply bytes are written, so
// reply[513] keeps 0xCC.
TEST_F(DiskTest, BulkTransferOf513BytesSends1024) {
    auto dev = start(bulk_token(1024));
    uint32_t max = 0;
    ASSERT_EQ(dev->query_max_transfer(&max), 0);
    msg_bytes data(513);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    msg_bytes reply(600, 0xCC);
    size_t reply_len = 0;
    ASSERT_EQ(dev->bulk_transfer(0x11223344, 0x5A, data.data(), data.size(), reply.data(), &reply_len), 0);
    EXPECT_EQ(reply_len, 513u);
    for (size_t i = 0; i < 513; ++i)
        ASSERT_EQ(reply[i], static_cast<uint8_t>(i + 1)) << i;
    EXPECT_EQ(reply[513], 0xCC);

    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].cdb, cdb16({0xFF, 0x01, 0x5A, 0x44, 0x33, 0x22, 0x11, 0x01, 0x02}));
    ASSERT_EQ(reqs[1].data_out.size(), 1024u);
    EXPECT_EQ(msg_bytes(reqs[1].data_out.begin(), reqs[1].data_out.begin() + 513), data);
    for (size_t i = 513; i < 1024; ++i)
        ASSERT_EQ(reqs[1].data_out[i], 0) << "zero padding";
    EXPECT_EQ(reqs[2].cdb, cdb16({0xFF, 0x02}));
    EXPECT_EQ(reqs[2].capacity, 1024u);
}

// max_transfer is what the token reports, len is the bulk data length and expected is
// bulk_transfer's result.
struct bulk_bound_case {
    uint32_t max_transfer;
    size_t len;
    int expected;
};

class BulkBounds : public DiskTest, public ::testing::WithParamInterface<bulk_bound_case> {};

TEST_P(BulkBounds, RefusedBeforeAnythingIsSent) {
    const bulk_bound_case &c = GetParam();
    auto dev = start(bulk_token(c.max_transfer));
    uint32_t max = 0;
    ASSERT_EQ(dev->query_max_transfer(&max), 0);
    msg_bytes data(c.len, 0x42);
    msg_bytes reply(c.len + 1);
    size_t reply_len = 0;
    EXPECT_EQ(dev->bulk_transfer(0, 0, data.data(), data.size(), reply.data(), &reply_len), c.expected);
    // A refusal leaves only the max-transfer query (1 request); a success adds the write and the
    // read-back (3).
    EXPECT_EQ(requests().size(), c.expected == 0 ? 3u : 1u);
}

// 513 bytes are refused under 512 and 1023 but accepted under 1024, where the padded transfer is
// 1024. 32768 bytes pass under 65536 while 32769 are refused, and 40000 are refused even when the
// token reports 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Table, BulkBounds,
                         ::testing::Values(bulk_bound_case{512, 513, 1}, bulk_bound_case{1024, 1024, 0},
                                           bulk_bound_case{1023, 513, 1}, bulk_bound_case{65536, 32768, 0},
                                           bulk_bound_case{65536, 32769, 1},
                                           bulk_bound_case{0xFFFFFFFF, 40000, 1}),
                         [](const auto &i) {
                             return "max" + std::to_string(i.param.max_transfer) + "_len" +
                                    std::to_string(i.param.len);
                         });

// Only the read-back fails, with status 2, so bulk_transfer returns 2 after the write. A null
// reply, length or data pointer returns 1.
TEST_F(DiskTest, BulkTransferFailures) {
    auto kept = bulk_token(4096);
    auto dev = start([kept](const scsi_request &r) {
        if (r.cdb[0] == 0xFF && r.cdb[1] == 0x02)
            return scsi_answer{0x02, {}};
        return kept(r);
    });
    uint32_t max = 0;
    ASSERT_EQ(dev->query_max_transfer(&max), 0);
    uint8_t data[10] = {};
    uint8_t reply[10];
    size_t len = 0;
    EXPECT_EQ(dev->bulk_transfer(0, 0, data, 10, reply, &len), 2);  // read-back failed
    EXPECT_EQ(dev->bulk_transfer(0, 0, data, 10, nullptr, &len), 1);
    EXPECT_EQ(dev->bulk_transfer(0, 0, data, 10, reply, nullptr), 1);
    EXPECT_EQ(dev->bulk_transfer(0, 0, nullptr, 10, reply, &len), 1);
}

// Data-in requests get 1 2 3 and others get an empty success. Only the first 12 of the 16 block
// bytes are sent by both calls; receive_raw asks for the caller's len (8) as capacity and sets len
// to the 3 bytes received. A block length of 11, a null length or a null block return 1 and send
// nothing, so the count stays 2.
TEST_F(DiskTest, RawBlocksMapOntoTheCommandBlock) {
    auto dev = start([](const scsi_request &r) {
        if (r.data_in)
            return scsi_answer{0, {1, 2, 3}};
        return scsi_answer{};
    });
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(0x30 + i);
    uint8_t data[4] = {9, 8, 7, 6};
    ASSERT_EQ(dev->send_raw(block, 16, data, 4), 0);
    uint8_t buf[8] = {};
    size_t len = sizeof(buf);
    ASSERT_EQ(dev->receive_raw(block, 16, buf, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(msg_bytes(buf, buf + 3), (msg_bytes{1, 2, 3}));
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    msg_bytes sent(block, block + 12);
    sent.resize(16, 0);  // bytes 12-15 of the block are not sent
    EXPECT_EQ(reqs[0].cdb, sent);
    EXPECT_EQ(reqs[0].data_out, (msg_bytes{9, 8, 7, 6}));
    EXPECT_EQ(reqs[1].cdb, sent);
    EXPECT_EQ(reqs[1].capacity, 8u);

    EXPECT_EQ(dev->send_raw(block, 11, data, 4), 1);
    EXPECT_EQ(dev->receive_raw(block, 16, buf, nullptr), 1);
    EXPECT_EQ(dev->receive_raw(nullptr, 16, buf, &len), 1);
    EXPECT_EQ(requests().size(), 2u);
}

// Byte 1 of the block tells the read (02) from the write. A full transmit gives len 2 for the
// payload 90 00. A null length fails the receive half with 2; after close() the send half fails
// first with 1.
TEST_F(DiskTest, TransmitReportsWhichHalfFailed) {
    auto dev = start([](const scsi_request &r) {
        if (r.cdb[1] == 0x02)
            return scsi_answer{0, {0x12, 0x00, 0x02, 0x90, 0x00}};
        return scsi_answer{};
    });
    uint8_t cmd[4] = {0x80, 0x04, 0, 0};
    uint8_t reply[16];
    size_t len = sizeof(reply);
    ASSERT_EQ(dev->transmit(cmd, 4, reply, &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(dev->transmit(cmd, 4, reply, nullptr), 2);
    dev->close();
    EXPECT_EQ(dev->transmit(cmd, 4, reply, &len), 1);
}

// This token answers nothing, not even the capability query, yet open() still succeeds. With a 100
// ms timeout, probe, send and receive each give 1.
TEST_F(DiskTest, SilentDiskTimesOut) {
    token_ = std::make_unique<test::scripted_device>(
        devices(), disk_path, [](const msg_bytes &) { return std::vector<msg_bytes>{}; });
    device_winscsi dev(disk_path);
    ASSERT_EQ(dev.open(), 0);
    dev.set_timeout(100);
    EXPECT_EQ(dev.probe(), 1);
    uint8_t cmd[1] = {0};
    EXPECT_EQ(dev.send(cmd, 1), 1);
    uint8_t buf[8];
    size_t len = sizeof(buf);
    EXPECT_EQ(dev.receive(buf, &len), 1);
}

// A 65536-byte command and a null command of length 4 both return 1, and no request reaches the
// token.
TEST_F(DiskTest, OversizedCommandIsRefusedUnsent) {
    auto dev = start([](const scsi_request &) { return scsi_answer{}; });
    msg_bytes cmd(65536, 0x01);
    EXPECT_EQ(dev->send(cmd.data(), cmd.size()), 1);
    EXPECT_EQ(dev->send(nullptr, 4), 1);
    EXPECT_TRUE(requests().empty());
}

// A 100000-byte buffer asks for only 65536 bytes in its one request; the 2-byte reply 90 00 still
// fits.
TEST_F(DiskTest, LargeCapacityIsCappedToOneRequest) {
    auto dev = start([](const scsi_request &) { return scsi_answer{0, {0x12, 0x00, 0x02, 0x90, 0x00}}; });
    msg_bytes buf(100000);
    size_t len = buf.size();
    ASSERT_EQ(dev->receive(buf.data(), &len), 0);
    EXPECT_EQ(len, 2u);
    std::vector<scsi_request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].capacity, 65536u);  // the most one request moves
}

}  // namespace
}  // namespace r5
