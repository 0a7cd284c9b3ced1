// The I/O service's request handling in front of a disk interface scripted
// by the test (inside the process): the command blocks and disk frames the
// service sends to the device, and how it reads the device's answers into
// replies.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "device/rpc_message.h"
#include "inproc_disk.h"
#include "iosvr/request_handler.h"
#include "platform/backend_registry.h"
#include "service_messages.h"

namespace r5 {
namespace {

using test::get32;
using test::message;
using test::put32;
using test::scsi_answer;
using test::scsi_request;
using bytes = std::vector<uint8_t>;

// Command blocks the service is expected to issue for a send and for a receive. They differ only
// in their second byte.
const char disk_name[] = "usbstor#disk&ven_test&prod_r5&rev_1.00#frame1";
const bytes send_block = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
const bytes receive_block = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};

// Builds a zero-filled message of the size rpc::message_size gives for op. It writes the magic at
// offset 0, the operation code at offset 4 and the handle at rpc::off_handle.
message request(uint32_t op, uint32_t handle) {
    message m(rpc::message_size(op), 0);
    std::memcpy(m.data(), "xbiq", 4);
    put32(m, 4, op);
    put32(m, rpc::off_handle, handle);
    return m;
}

class iosvr_disk_frame : public ::testing::Test {
protected:
    // The scripted disk takes answers from answers_ in order. With the queue empty it answers good
    // status with 36 zero bytes, which is the answer the open below receives. After the open, the
    // recorded requests are cleared, so each test sees only its own.
    void SetUp() override {
        disk_ = std::make_unique<test::inproc_disk>(backend_, disk_name, [this](const scsi_request &) {
            std::lock_guard<std::mutex> g(mutex_);
            if (answers_.empty())
                return scsi_answer{false, 0, bytes(36, 0)};
            scsi_answer a = answers_.front();
            answers_.pop_front();
            return a;
        });
        message open = request(rpc::op_open, 0);
        // The trailing NUL is left out. The path field is already zero from request(), so the
        // copied name is terminated anyway.
        std::memcpy(open.data() + rpc::off_path, disk_name, sizeof disk_name - 1);
        message rep = exchange(open);
        ASSERT_EQ(0u, get32(rep, rpc::off_result));
        handle_ = get32(rep, rpc::off_open_handle);
        disk_->clear();
    }

    void answer_next(scsi_answer a) {
        std::lock_guard<std::mutex> g(mutex_);
        answers_.push_back(std::move(a));
    }

    // A missing reply, or one of the wrong size, counts as a test failure. It is then replaced by
    // 0xFF bytes of the request's size, so later get32 reads stay inside the message.
    message exchange(const message &m) {
        message rep;
        EXPECT_TRUE(handler_.handle(m.data(), m.size(), rep)) << "not answered";
        if (rep.size() != m.size()) {
            ADD_FAILURE() << "reply of " << rep.size() << " bytes";
            rep.assign(m.size(), 0xFF);
        }
        return rep;
    }

    std::shared_ptr<platform::inproc_backend> backend_ = std::make_shared<platform::inproc_backend>();
    // scope_ is built from backend_ and is declared after it, so backend_ already exists when
    // scope_ is constructed.
    platform::backend_scope scope_{{backend_}};
    std::unique_ptr<test::inproc_disk> disk_;
    iosvr::request_handler handler_;
    uint32_t handle_ = 0;
    std::mutex mutex_;
    std::deque<scsi_answer> answers_;
};

// A 7-byte command must go out as one data-out transfer under send_block. Its frame is 0x12, 0x00,
// the length 0x07, then the 7 command bytes.
TEST_F(iosvr_disk_frame, SendWrapsCommandInDiskFrame) {
    const bytes cmd = {0x80, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00};
    message m = request(rpc::op_send, handle_);
    put32(m, rpc::off_len, static_cast<uint32_t>(cmd.size()));
    std::memcpy(m.data() + rpc::off_data, cmd.data(), cmd.size());
    EXPECT_EQ(0u, get32(exchange(m), rpc::off_result));
    auto reqs = disk_->requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(send_block, reqs[0].cdb);
    EXPECT_FALSE(reqs[0].data_in);
    bytes frame = {0x12, 0x00, static_cast<uint8_t>(cmd.size())};
    frame.insert(frame.end(), cmd.begin(), cmd.end());
    EXPECT_EQ(frame, reqs[0].data_out);

    // The largest command: its length travels big-endian in the frame.
    bytes big(rpc::command_max, 0xA5);
    // The length field at frame bytes 1 and 2 carries command_max. The test expects 0x08 and 0x18
    // there, which means 0x0818 = 2072, and a frame of 3 + 2072 bytes.
    put32(m, rpc::off_len, rpc::command_max);
    std::memcpy(m.data() + rpc::off_data, big.data(), big.size());
    EXPECT_EQ(0u, get32(exchange(m), rpc::off_result));
    reqs = disk_->requests();
    ASSERT_EQ(2u, reqs.size());
    ASSERT_EQ(3 + rpc::command_max, reqs[1].data_out.size());
    EXPECT_EQ(0x08, reqs[1].data_out[1]);
    EXPECT_EQ(0x18, reqs[1].data_out[2]);

    // A device that reports CHECK CONDITION fails the send.
    answer_next({false, 2, {}});
    EXPECT_EQ(1u, get32(exchange(m), rpc::off_result));
}

// One receive: the device's answer and what the reply must carry.
struct receive_case {
    // capacity is written into the request's off_len. result and payload are what the reply must
    // carry in off_result, off_len and off_data.
    const char *name;
    scsi_answer answer;
    uint32_t capacity;
    uint32_t result;
    bytes payload;
};

// Makes googletest print the case by its name instead of its raw bytes.
void PrintTo(const receive_case &c, std::ostream *os) { *os << c.name; }

class iosvr_receive : public iosvr_disk_frame, public ::testing::WithParamInterface<receive_case> {};

// Beyond the payload, every byte of the reply must be zero. The single request the device sees
// must be a data-in receive whose capacity is the client's capacity plus the 3 frame-header bytes.
TEST_P(iosvr_receive, ReplyFromDiskFrame) {
    const receive_case &c = GetParam();
    answer_next(c.answer);
    message m = request(rpc::op_receive, handle_);
    put32(m, rpc::off_len, c.capacity);
    message rep = exchange(m);
    EXPECT_EQ(c.result, get32(rep, rpc::off_result));
    ASSERT_EQ(c.payload.size(), get32(rep, rpc::off_len));
    EXPECT_EQ(c.payload, bytes(rep.data() + rpc::off_data, rep.data() + rpc::off_data + c.payload.size()));
    for (size_t i = rpc::off_data + c.payload.size(); i < rep.size(); ++i)
        ASSERT_EQ(0, rep[i]) << i;
    auto reqs = disk_->requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(receive_block, reqs[0].cdb);
    EXPECT_TRUE(reqs[0].data_in);
    EXPECT_EQ(c.capacity + 3, reqs[0].capacity);
}

// The device's frame is 0x12, 0x00, a length byte, then the payload. For "status_word_only", 12 00
// 02 90 00 declares 2 bytes and yields payload 90 00 with result 0. Four bytes moved is shorter
// than any complete frame and gives 3. A wrong first byte gives 2. A declared length beyond the
// bytes moved or beyond the capacity gives 4. Bad status or a dropped connection gives 1. Bytes
// after the declared payload are ignored.
INSTANTIATE_TEST_SUITE_P(
    cases, iosvr_receive,
    ::testing::Values(
        receive_case{"status_word_only", {false, 0, {0x12, 0x00, 0x02, 0x90, 0x00}}, 256, 0, {0x90, 0x00}},
        receive_case{"four_bytes_moved", {false, 0, {0x12, 0x00, 0x02, 0x90}}, 256, 3, {}},
        receive_case{"wrong_marker", {false, 0, {0x13, 0x00, 0x02, 0x90, 0x00}}, 256, 2, {}},
        receive_case{"payload_beyond_moved", {false, 0, {0x12, 0x00, 0x05, 0x90, 0x00}}, 256, 4, {}},
        receive_case{"longer_than_capacity_is_cut", {false, 0, {0x12, 0x00, 0x04, 1, 2, 3, 4}}, 2, 4, {}},
        receive_case{"empty_payload", {false, 0, {0x12, 0x00, 0x00, 0x00, 0x00}}, 256, 0, {}},
        receive_case{"check_condition", {false, 2, {0x12, 0x00, 0x02, 0x90, 0x00}}, 256, 1, {}},
        receive_case{"device_gone", {true, 0, {}}, 256, 1, {}},
        receive_case{
            "padding_after_payload", {false, 0, {0x12, 0x00, 0x01, 0x6A, 0xEE, 0xEE}}, 256, 0, {0x6A}}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// The first queued answer is taken by the send and the second by the receive. The receive always
// asks for command_max + 3 bytes, whatever the command's length.
TEST_F(iosvr_disk_frame, TransmitSendsThenReceivesWholeMessageCapacity) {
    answer_next({false, 0, {}});
    answer_next({false, 0, {0x12, 0x00, 0x03, 0x01, 0x90, 0x00}});
    const bytes cmd = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x01};
    message m = request(rpc::op_transmit, handle_);
    put32(m, rpc::off_len, static_cast<uint32_t>(cmd.size()));
    std::memcpy(m.data() + rpc::off_data, cmd.data(), cmd.size());
    message rep = exchange(m);
    EXPECT_EQ(0u, get32(rep, rpc::off_result));
    ASSERT_EQ(3u, get32(rep, rpc::off_len));
    EXPECT_EQ(0x90, rep[rpc::off_data + 1]);
    auto reqs = disk_->requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(send_block, reqs[0].cdb);
    EXPECT_EQ(receive_block, reqs[1].cdb);
    EXPECT_EQ(rpc::command_max + 3, reqs[1].capacity);

    // A failed send is 1 and skips the receive; a failed receive is 2.
    disk_->clear();
    // The failing send must leave exactly one recorded request, which shows that no receive
    // followed.
    answer_next({false, 2, {}});
    EXPECT_EQ(1u, get32(exchange(m), rpc::off_result));
    EXPECT_EQ(1u, disk_->requests().size());
    answer_next({false, 0, {}});
    // The send succeeds, but the receive's frame starts with 0x55 instead of 0x12. The transmit
    // then reports 2 and an empty payload.
    answer_next({false, 0, {0x55, 0x00, 0x02, 0x90, 0x00}});
    rep = exchange(m);
    EXPECT_EQ(2u, get32(rep, rpc::off_result));
    EXPECT_EQ(0u, get32(rep, rpc::off_len));
}

// A raw block is the opcode followed by the 8 bytes at off_raw_block, zero-padded to 12 bytes. The
// 0xEE just past those 8 bytes must not appear in it. The 1024 data bytes hold i modulo 256, so
// byte 255 is 0xFF.
TEST_F(iosvr_disk_frame, RawBlocksCarryOpcodeAndEightBytes) {
    message s = request(rpc::op_raw_send, handle_);
    s[rpc::off_raw_opcode] = 0xFF;
    const uint8_t b[8] = {0x01, 0x07, 0x10, 0x20, 0x30, 0x40, 0x00, 0x02};
    std::memcpy(s.data() + rpc::off_raw_block, b, sizeof b);
    s[rpc::off_raw_block + 8] = 0xEE;  // beyond the carried bytes: must not reach the block
    put32(s, rpc::off_raw_len, 1024);
    for (size_t i = 0; i < 1024; ++i)
        s[rpc::off_raw_data + i] = static_cast<uint8_t>(i);
    EXPECT_EQ(0u, get32(exchange(s), rpc::off_result));

    // A 600-byte answer to a 1024-byte capacity reports 600 moved. The byte after the data stays
    // zero.
    answer_next({false, 0, bytes(600, 0x3C)});
    message r = request(rpc::op_raw_receive, handle_);
    r[rpc::off_raw_opcode] = 0xFF;
    r[rpc::off_raw_block] = 0x02;
    put32(r, rpc::off_raw_len, 1024);
    message rep = exchange(r);
    EXPECT_EQ(0u, get32(rep, rpc::off_result));
    ASSERT_EQ(600u, get32(rep, rpc::off_raw_len));
    EXPECT_EQ(0x3C, rep[rpc::off_raw_data + 599]);
    EXPECT_EQ(0, rep[rpc::off_raw_data + 600]);

    auto reqs = disk_->requests();
    ASSERT_EQ(2u, reqs.size());
    const bytes write_cdb = {0xFF, 0x01, 0x07, 0x10, 0x20, 0x30, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(write_cdb, reqs[0].cdb);
    EXPECT_FALSE(reqs[0].data_in);
    ASSERT_EQ(1024u, reqs[0].data_out.size());
    EXPECT_EQ(0xFF, reqs[0].data_out[255]);
    const bytes read_cdb = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_cdb, reqs[1].cdb);
    EXPECT_TRUE(reqs[1].data_in);
    EXPECT_EQ(1024u, reqs[1].capacity);

    // A failing block: result 1, nothing returned.
    answer_next({false, 2, bytes(10, 1)});
    rep = exchange(r);
    EXPECT_EQ(1u, get32(rep, rpc::off_result));
    EXPECT_EQ(0u, get32(rep, rpc::off_raw_len));
}

TEST_F(iosvr_disk_frame, HandleOfAVanishedDeviceFails) {
    // Destroying the scripted disk removes its interface from the back end. The send on the old
    // handle must then fail, closing that handle must still succeed, and opening the name again
    // must report result_no_device.
    disk_.reset();  // the interface is gone, its connections closed
    message m = request(rpc::op_send, handle_);
    put32(m, rpc::off_len, 1);
    EXPECT_NE(0u, get32(exchange(m), rpc::off_result));
    EXPECT_EQ(0u, get32(exchange(request(rpc::op_close, handle_)), rpc::off_result));
    message open = request(rpc::op_open, 0);
    std::memcpy(open.data() + rpc::off_path, disk_name, sizeof disk_name - 1);
    EXPECT_EQ(rpc::result_no_device, get32(exchange(open), rpc::off_result));
}

}  // namespace
}  // namespace r5
