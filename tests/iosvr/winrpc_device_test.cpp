// device_winrpc and winrpc_discover against a service scripted by the test
// inside the process: what goes into each request, what is taken from each
// reply, and the bounds that keep a reply from overrunning the caller's
// buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "device/device_winrpc.h"
#include "device/rpc_message.h"
#include "inproc_service.h"
#include "platform/backend_registry.h"
#include "platform/named_mutex.h"

namespace r5 {
namespace {

using test::get32;
using test::message;
using test::put32;
using test::reply_for;

// The handle the scripted service returns for every open; tests compare it with
// dev->service_handle() and with the 32-bit handle field at offset 16 of later requests.
constexpr uint32_t service_handle = 0x2A;
// A disk-class path; the open request must carry it as a NUL-terminated string from offset 16.
const char device_path[] = "usbstor#disk&ven_r5&prod_r5&rev_1.00#r5vt0001";

// The fixture installs backend_ as the only back end through scope_ for each test, and serve()
// attaches service_ to it. Members are built in declaration order, so the backend exists before
// the scope that names it.
class winrpc_device : public ::testing::Test {
protected:
    // A service that opens with service_handle and answers the rest with then().
    void serve(test::inproc_service::script then) {
        // The opcode of every request is the 32-bit word at offset 4. Opens are answered with
        // result 0 and service_handle at rpc::off_open_handle, so then() only sees the other
        // requests.
        service_ = std::make_unique<test::inproc_service>(backend_, [then](const message &req) {
            if (get32(req, 4) == rpc::op_open) {
                message rep = reply_for(req, 0);
                put32(rep, rpc::off_open_handle, service_handle);
                return rep;
            }
            return then(req);
        });
    }

    // An opened device; its open request is dropped from the record.
    std::unique_ptr<device_winrpc> opened() {
        auto dev = std::make_unique<device_winrpc>(device_path);
        // These are EXPECTs, not ASSERTs: a failed open is reported and the test goes on with the
        // device as it is.
        EXPECT_EQ(0, dev->open());
        EXPECT_EQ(service_handle, dev->service_handle());
        return dev;
    }

    // Requests after the open.
    std::vector<message> later_requests() {
        // requests() holds every request in arrival order, with the open at index 0. The empty
        // check keeps erase(begin()) off an empty vector.
        auto all = service_->requests();
        if (!all.empty())
            all.erase(all.begin());
        return all;
    }

    // Each test gets its own in-process back end, so requests and connection counts never leak
    // between tests.
    std::shared_ptr<platform::inproc_backend> backend_ = std::make_shared<platform::inproc_backend>();
    platform::backend_scope scope_{{backend_}};
    std::unique_ptr<test::inproc_service> service_;
};

// A device that was never opened holds closed_handle, so close() returns 0 with no exchange. Zero
// connections shows that neither the explicit close nor the destructor reached the service.
TEST_F(winrpc_device, CloseOfNeverOpenedDeviceSendsNothing) {
    serve([](const message &req) { return reply_for(req, 0); });
    {
        device_winrpc dev(device_path);
        EXPECT_EQ(0, dev.close());
        EXPECT_EQ(rpc::closed_handle, dev.service_handle());
    }  // destruction closes too, still without a request
    EXPECT_EQ(0u, service_->connections());
}

TEST_F(winrpc_device, OpenSendsPathAndKeepsServiceHandle) {
    serve([](const message &req) { return reply_for(req, 0); });
    auto dev = opened();
    auto reqs = service_->requests();
    ASSERT_EQ(1u, reqs.size());
    const message &open = reqs[0];
    // The open is a small_size message: four magic bytes at offset 0, the opcode at 4, zero at 8
    // and the path from 16.
    ASSERT_EQ(rpc::small_size, open.size());
    EXPECT_EQ(0, std::memcmp(open.data(), "xbiq", 4));
    EXPECT_EQ(rpc::op_open, get32(open, 4));
    EXPECT_EQ(0u, get32(open, 8));
    EXPECT_STREQ(device_path, reinterpret_cast<const char *>(open.data() + 16));
    EXPECT_EQ(0, dev->close());
    reqs = service_->requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(rpc::op_close, get32(reqs[1], 4));
    EXPECT_EQ(service_handle, get32(reqs[1], 16));
    EXPECT_EQ(rpc::closed_handle, dev->service_handle());
}

// This service also answers the open itself, with result 0x12 and handle 7. open() must return
// 0x12 and not keep the 7. The later close then sends nothing, so connections stays at 1: the
// refused open.
TEST_F(winrpc_device, RefusedOpenPassesResultAndStaysClosed) {
    service_ = std::make_unique<test::inproc_service>(backend_, [](const message &req) {
        message rep = reply_for(req, 0x12);
        put32(rep, rpc::off_open_handle, 7);
        return rep;
    });
    device_winrpc dev(device_path);
    EXPECT_EQ(0x12, dev.open());
    EXPECT_EQ(rpc::closed_handle, dev.service_handle());
    EXPECT_EQ(0, dev.close());
    EXPECT_EQ(1u, service_->connections());
}

TEST_F(winrpc_device, CloseKeepsHandleWhenExchangeFails) {
    // The script returns an empty message while fail_close is true. That makes the exchange fail
    // rather than producing a service result.
    bool fail_close = true;
    serve([&fail_close](const message &req) { return fail_close ? message{} : reply_for(req, 5); });
    auto dev = opened();
    // On a failed exchange, close keeps the handle so a second close can still release it. Once a
    // reply arrives, the handle is dropped even though the result is 5.
    EXPECT_EQ(winrpc_failed, dev->close());
    EXPECT_EQ(service_handle, dev->service_handle());
    fail_close = false;
    EXPECT_EQ(5, dev->close());  // the service's result, passed through
    EXPECT_EQ(rpc::closed_handle, dev->service_handle());
}

// Layout of a send request: opcode at 4, handle at 16, command length at 20, command bytes from
// 24. The byte just after the seven command bytes must be 0.
TEST_F(winrpc_device, SendCarriesHandleLengthAndBytes) {
    serve([](const message &req) { return reply_for(req, 0); });
    auto dev = opened();
    const uint8_t cmd[] = {0x80, 0xCA, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(0, dev->send(cmd, sizeof cmd));
    auto reqs = later_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(rpc::op_send, get32(reqs[0], 4));
    EXPECT_EQ(service_handle, get32(reqs[0], 16));
    EXPECT_EQ(sizeof cmd, get32(reqs[0], 20));
    EXPECT_EQ(0, std::memcmp(reqs[0].data() + 24, cmd, sizeof cmd));
    EXPECT_EQ(0, reqs[0][24 + sizeof cmd]);
}

TEST_F(winrpc_device, CommandLengthBoundHoldsBeforeSending) {
    serve([](const message &req) { return reply_for(req, 0); });
    auto dev = opened();
    // command_max + 1 bytes. Both send and transmit must refuse this before any request leaves.
    std::vector<uint8_t> cmd(rpc::command_max + 1, 0x5A);
    size_t reply_len = 64;
    uint8_t reply[64];
    EXPECT_NE(0, dev->send(cmd.data(), cmd.size()));
    EXPECT_NE(0, dev->transmit(cmd.data(), cmd.size(), reply, &reply_len));
    // The record is still empty after both refusals, so the bound is checked before the exchange,
    // not by the service.
    EXPECT_TRUE(later_requests().empty());
    // The largest command fits the message exactly.
    EXPECT_EQ(0, dev->send(cmd.data(), rpc::command_max));
    auto reqs = later_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(rpc::command_max, get32(reqs[0], 20));
    // The command starts at offset 24. Since back() is a command byte, the last command byte lands
    // on the request's last byte.
    EXPECT_EQ(0x5A, reqs[0].back());
}

// send returns a nonzero service result such as 0x6A88 unchanged. send_raw instead folds any
// nonzero result to 1.
TEST_F(winrpc_device, ServiceResultPassesThroughUnchanged) {
    serve([](const message &req) { return reply_for(req, 0x6A88); });
    auto dev = opened();
    const uint8_t cmd[] = {1, 2, 3};
    EXPECT_EQ(0x6A88, dev->send(cmd, sizeof cmd));
}

// A receive or transmit reply of length m against the caller's capacity.
struct reply_case {
    const char *name;
    uint32_t reply_len;  // m written by the service
    size_t capacity;     // the caller's buffer
    // When true, the call must return 0, report reply_len and copy it. When false, it must fail,
    // leave len at the capacity and leave every buffer byte untouched.
    bool accepted;
};

// gtest prints a failing parameter with this, so the case's name appears instead of raw struct
// bytes.
void PrintTo(const reply_case &c, std::ostream *os) { *os << c.name; }

// Reuses winrpc_device's back end and serve(); each reply_case becomes one test instance.
class winrpc_reply_bounds : public winrpc_device, public ::testing::WithParamInterface<reply_case> {};

TEST_P(winrpc_reply_bounds, ReceiveAndTransmitCopyOnlyWhatFits) {
    const reply_case c = GetParam();
    // The reply always claims c.reply_len, whatever was asked. Every byte from off_data to the end
    // is 0xC3, so a claim larger than the message would read past the real data.
    serve([c](const message &req) {
        message rep = reply_for(req, 0);
        put32(rep, rpc::off_len, c.reply_len);
        for (size_t i = rpc::off_data; i < rep.size(); ++i)
            rep[i] = 0xC3;
        return rep;
    });
    auto dev = opened();
    // The same device and service are driven twice, once through receive and once through
    // transmit, each time with a fresh buffer.
    for (int use_transmit = 0; use_transmit < 2; ++use_transmit) {
        SCOPED_TRACE(use_transmit ? "transmit" : "receive");
        // A guard area after the capacity must stay untouched.
        std::vector<uint8_t> buf(c.capacity + 16, 0x11);
        // len goes in as the capacity and comes back as the number of bytes copied when the call
        // succeeds.
        size_t len = c.capacity;
        const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        int r =
            use_transmit ? dev->transmit(cmd, sizeof cmd, buf.data(), &len) : dev->receive(buf.data(), &len);
        if (c.accepted) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(c.reply_len, len);
            for (size_t i = 0; i < c.reply_len; ++i)
                ASSERT_EQ(0xC3, buf[i]) << i;
        } else {
            EXPECT_NE(0, r);
            EXPECT_EQ(c.capacity, len);
            for (size_t i = 0; i < c.capacity; ++i)
                ASSERT_EQ(0x11, buf[i]) << i;
        }
        // The guard bytes past the capacity are checked in both branches, so even an accepted
        // reply must stop at capacity.
        for (size_t i = c.capacity; i < buf.size(); ++i)
            ASSERT_EQ(0x11, buf[i]) << i;
    }
}

// Six cases. 0 and 64 fit a 64-byte buffer. 65 is refused. command_max fits a command_max buffer.
// command_max + 1 is refused even with a 4096-byte buffer. 0xFFFFFFF0, near the 32-bit limit, is
// refused. The last argument names each instance after param.name.
INSTANTIATE_TEST_SUITE_P(
    cases, winrpc_reply_bounds,
    ::testing::Values(reply_case{"empty_reply", 0, 64, true}, reply_case{"exact_fit", 64, 64, true},
                      reply_case{"one_over_capacity", 65, 64, false},
                      reply_case{"whole_message", rpc::command_max, rpc::command_max, true},
                      reply_case{"beyond_message", rpc::command_max + 1, 4096, false},
                      reply_case{"huge", 0xFFFFFFF0u, 4096, false}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// A nonzero result with an empty reply: receive returns the result (0x0B000034) as given and still
// sets len to 0.
TEST_F(winrpc_device, EmptyReplyReturnsServiceResultAndLengthZero) {
    serve([](const message &req) {
        message rep = reply_for(req, 0x0B000034);
        put32(rep, rpc::off_len, 0);
        return rep;
    });
    auto dev = opened();
    uint8_t buf[32];
    size_t len = sizeof buf;
    EXPECT_EQ(0x0B000034, dev->receive(buf, &len));
    EXPECT_EQ(0u, len);
}

// receive asks for its capacity, capped at command_max. 8000 is sent as command_max, while 100 is
// sent unchanged in the length field at offset 20.
TEST_F(winrpc_device, ReceiveAsksForCapacityCutToMessage) {
    serve([](const message &req) { return reply_for(req, 0); });
    auto dev = opened();
    std::vector<uint8_t> buf(8000);
    size_t len = buf.size();
    EXPECT_EQ(0, dev->receive(buf.data(), &len));
    len = 100;
    EXPECT_EQ(0, dev->receive(buf.data(), &len));
    auto reqs = later_requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(rpc::op_receive, get32(reqs[0], 4));
    EXPECT_EQ(rpc::command_max, get32(reqs[0], 20));
    EXPECT_EQ(100u, get32(reqs[1], 20));
}

// A raw send is a large_size message. block[0] sits at offset 20 and block[1..8] at 21..28. Byte
// 29 stays 0 although block[9] is 0x09, so nine block bytes are carried. The data length is at 32,
// and the data ends at the message's last byte.
TEST_F(winrpc_device, RawSendCarriesOpcodeBlockAndData) {
    uint32_t result = 0;
    serve([&result](const message &req) { return reply_for(req, result); });
    auto dev = opened();
    // Only bytes 0 to 12 of the block are nonzero; that is enough to tell where the carried part
    // stops.
    const uint8_t block[16] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    std::vector<uint8_t> data(rpc::raw_max, 0x77);
    EXPECT_EQ(0, dev->send_raw(block, 16, data.data(), data.size()));
    auto reqs = later_requests();
    ASSERT_EQ(1u, reqs.size());
    const message &m = reqs[0];
    ASSERT_EQ(rpc::large_size, m.size());
    EXPECT_EQ(rpc::op_raw_send, get32(m, 4));
    EXPECT_EQ(service_handle, get32(m, 16));
    EXPECT_EQ(0xFF, m[20]);
    EXPECT_EQ(0, std::memcmp(m.data() + 21, block + 1, 8));
    EXPECT_EQ(0, m[29]);  // block bytes 9 on are not carried
    EXPECT_EQ(rpc::raw_max, get32(m, 32));
    EXPECT_EQ(0x77, m.back());

    result = 0x33;  // any non-zero service result is reported as 1
    EXPECT_EQ(1, dev->send_raw(block, 16, data.data(), 10));
    data.push_back(0);  // one byte over the bound: refused before sending
    EXPECT_EQ(1, dev->send_raw(block, 16, data.data(), data.size()));
    // Two requests: the raw_max send and the 10-byte one. The raw_max + 1 call never left the
    // device.
    EXPECT_EQ(2u, later_requests().size());
}

// A raw reply keeps its length at off_raw_len and its data from off_raw_data. With a 4-byte
// capacity, a claimed length of 4 is copied; a claim of 5 returns 1, leaves len at 4 and leaves
// buf[0] at 0.
TEST_F(winrpc_device, RawReceiveRefusesOverlongReply) {
    uint32_t reply_len = 4;
    serve([&reply_len](const message &req) {
        message rep = reply_for(req, 0);
        put32(rep, rpc::off_raw_len, reply_len);
        rep[rpc::off_raw_data] = 0x9C;
        return rep;
    });
    auto dev = opened();
    const uint8_t block[16] = {0xF9};
    uint8_t buf[8] = {};
    size_t len = 4;
    EXPECT_EQ(0, dev->receive_raw(block, 16, buf, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0x9C, buf[0]);
    auto reqs = later_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(rpc::op_raw_receive, get32(reqs[0], 4));
    // A raw receive request carries block[0] at offset 20 and the requested length (the capacity,
    // 4) at offset 32.
    EXPECT_EQ(0xF9, reqs[0][20]);
    EXPECT_EQ(4u, get32(reqs[0], 32));

    reply_len = 5;
    buf[0] = 0;
    len = 4;
    EXPECT_EQ(1, dev->receive_raw(block, 16, buf, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0, buf[0]);
}

// Probe is an INQUIRY through raw receive; its first data byte decides.
struct probe_case {
    const char *name;
    // When false, the script returns an empty message, so the exchange itself fails.
    bool answer;  // the service answers at all
    uint32_t result;
    uint8_t first_byte;
    // probe()'s expected return for this reply.
    int expected;
};

void PrintTo(const probe_case &c, std::ostream *os) { *os << c.name; }

class winrpc_probe : public winrpc_device, public ::testing::WithParamInterface<probe_case> {};

// The reply claims 36 raw bytes whose first byte is c.first_byte. Whatever the case, the request
// must be one raw receive carrying the inquiry block and asking for 128 bytes.
TEST_P(winrpc_probe, InquiryDecides) {
    const probe_case c = GetParam();
    serve([c](const message &req) {
        if (!c.answer)
            return message{};
        message rep = reply_for(req, c.result);
        put32(rep, rpc::off_raw_len, 36);
        rep[rpc::off_raw_data] = c.first_byte;
        return rep;
    });
    auto dev = opened();
    EXPECT_EQ(c.expected, dev->probe());
    auto reqs = later_requests();
    ASSERT_EQ(1u, reqs.size());
    const message &m = reqs[0];
    EXPECT_EQ(rpc::op_raw_receive, get32(m, 4));
    // 0x12 is the SCSI INQUIRY opcode, and 0x80 in byte 4 is its allocation length: the same 128
    // that is asked for at offset 32.
    const uint8_t inquiry[9] = {0x12, 0, 0, 0, 0x80, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(m.data() + 20, inquiry, sizeof inquiry));
    EXPECT_EQ(128u, get32(m, 32));
}

// Case results: result 0 with first byte 0x05 gives 0; first byte 0 gives 2; result 0x11 gives 1
// whatever the byte; no answer gives 1.
INSTANTIATE_TEST_SUITE_P(cases, winrpc_probe,
                         ::testing::Values(probe_case{"disk_device", true, 0, 0x05, 0},
                                           probe_case{"first_byte_zero", true, 0, 0x00, 2},
                                           probe_case{"service_refuses", true, 0x11, 0x05, 1},
                                           probe_case{"no_answer", false, 0, 0, 1}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// Every operation on a device that was never opened fails, and none of them connects to the
// service.
TEST_F(winrpc_device, OperationsOnClosedDeviceSendNothing) {
    serve([](const message &req) { return reply_for(req, 0); });
    device_winrpc dev(device_path);
    const uint8_t cmd[4] = {};
    uint8_t buf[16];
    size_t len = sizeof buf;
    const uint8_t block[16] = {0x12};
    EXPECT_NE(0, dev.send(cmd, sizeof cmd));
    EXPECT_NE(0, dev.receive(buf, &len));
    EXPECT_NE(0, dev.transmit(cmd, sizeof cmd, buf, &len));
    EXPECT_NE(0, dev.send_raw(block, 16, cmd, sizeof cmd));
    EXPECT_NE(0, dev.receive_raw(block, 16, buf, &len));
    EXPECT_NE(0, dev.probe());
    EXPECT_EQ(0u, service_->connections());
}

// A reply must be exactly small_size bytes. 100 and small_size + 1 both give winrpc_failed, while
// small_size gives the service's result 0.
TEST_F(winrpc_device, ReplyOfWrongSizeIsTransportFailure) {
    size_t reply_size = 100;
    serve([&reply_size](const message &req) {
        message rep = reply_for(req, 0);
        rep.resize(reply_size);
        return rep;
    });
    auto dev = opened();
    const uint8_t cmd[] = {1};
    EXPECT_EQ(winrpc_failed, dev->send(cmd, 1));
    reply_size = rpc::small_size + 1;
    EXPECT_EQ(winrpc_failed, dev->send(cmd, 1));
    reply_size = rpc::small_size;
    EXPECT_EQ(0, dev->send(cmd, 1));
}

TEST_F(winrpc_device, RandomRepliesNeverOverrunCallerBuffers) {
    // Replies with random results and length fields near the bounds, of the
    // right size or not: every operation either fails or stays within the
    // caller's buffer (exactly sized, so a sanitizer build sees any overrun).
    std::mt19937 rng(4242);
    // rng is shared by reference with the script; the mutex serialises its use in case the service
    // calls the script from more than one thread.
    std::mutex m;
    serve([&rng, &m](const message &req) {
        std::lock_guard<std::mutex> g(m);
        // One reply in three carries a random 32-bit result; the rest carry 0.
        message rep = reply_for(req, rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : 0);
        // Each boundary appears together with its two neighbours, plus 0, 1 and the 32-bit
        // maximum. Half the replies take a length from this list, the other half a fully random
        // one.
        const uint32_t edges[] = {0, 1, 127, 128, 129, 2071, 2072, 2073, 16383, 16384, 16385, 0xFFFFFFFF};
        uint32_t len =
            rng() % 2 ? edges[rng() % (sizeof edges / sizeof edges[0])] : static_cast<uint32_t>(rng());
        put32(rep, rpc::off_len, len);
        // The raw length field is written only when the reply reaches off_raw_data, so the same
        // length is tested through both the normal and the raw path.
        if (rep.size() >= rpc::off_raw_data)
            put32(rep, rpc::off_raw_len, len);
        // Bytes from off_data + 16 onward are random; the first 16 data bytes keep what reply_for
        // put there.
        for (size_t i = rpc::off_data + 16; i < rep.size(); ++i)
            rep[i] = static_cast<uint8_t>(rng());
        // One reply in ten is resized to a random size below its size + 64. This covers short,
        // long and occasionally exact sizes; an empty result is bumped to one byte.
        if (rng() % 10 == 0)
            rep.resize(rng() % (rep.size() + 64));
        if (rep.empty())
            rep.push_back(0);
        return rep;
    });
    auto dev = opened();
    std::mt19937 caller(99);
    for (int i = 0; i < 200; ++i) {
        // Capacities are mostly under 300, and one round in three goes up to 19999. The vector
        // holds exactly cap bytes, so any write past it leaves the heap block.
        size_t cap = caller() % 3 == 0 ? caller() % 20000 : caller() % 300;
        std::vector<uint8_t> buf(cap);
        size_t len = cap;
        const uint8_t cmd[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
        const uint8_t block[16] = {0xF9};
        int r = 0;
        // The four operations take turns across the 200 rounds, so each one sees about 50 random
        // replies.
        switch (i % 4) {
        case 0: r = dev->receive(buf.data(), &len); break;
        case 1: r = dev->transmit(cmd, sizeof cmd, buf.data(), &len); break;
        case 2: r = dev->receive_raw(block, 16, buf.data(), &len); break;
        default: r = dev->probe(); break;
        }
        (void)r;  // any result; what matters is where the bytes went
        // Whatever the result, the length reported back must never exceed what the caller offered.
        EXPECT_LE(len, cap) << "round " << i;
    }
    // enumerate meets the same random replies. out starts empty each time, so n must equal its
    // size. n must not exceed paths_max, and each path must be non-empty and shorter than one
    // path_entry.
    winrpc_discover disc;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> out;
        size_t n = disc.enumerate("r5", out);
        ASSERT_LE(n, rpc::paths_max);
        ASSERT_EQ(n, out.size());
        for (const std::string &p : out) {
            EXPECT_FALSE(p.empty());
            EXPECT_LT(p.size(), rpc::path_entry);
        }
    }
}

TEST_F(winrpc_device, LockTakesMutexNamedAfterIdentity) {
    // Named mutexes are machine-wide: an identity of this process's own.
    const std::string id = "R5VT-winrpc-" + std::to_string(::getpid());
    // lock() with a 0 timeout must take the machine-wide mutex named "Global\\" + id at once.
    device_winrpc dev(device_path);
    dev.set_id(id.c_str());
    ASSERT_EQ(0, dev.lock(0));
    // The wait runs on a new thread, so it is a different thread from the one that called lock().
    // The result stays failed if the mutex cannot be opened. An acquired or abandoned mutex is
    // released, so it does not stay held after the thread ends.
    auto other_thread_wait = [&id] {
        platform::wait_result r = platform::wait_result::failed;
        std::thread t([&r, &id] {
            auto m = platform::open_named_mutex("Global\\" + id);
            if (!m)
                return;
            r = m->wait(0);
            if (r == platform::wait_result::acquired || r == platform::wait_result::abandoned)
                m->release();
        });
        t.join();
        return r;
    };
    // While dev holds the lock, the other thread times out. After unlock() it acquires the mutex.
    EXPECT_EQ(platform::wait_result::timeout, other_thread_wait());
    EXPECT_EQ(0, dev.unlock());
    EXPECT_EQ(platform::wait_result::acquired, other_thread_wait());
    // An identity too long for the lock's name is refused, not cut.
    dev.set_id(std::string(60, 'L').c_str());
    EXPECT_EQ(1, dev.lock(0));
}

// The service's enumerate reply: count and path entries as the test writes them.
TEST_F(winrpc_device, EnumerateCutsCountAndSkipsUnterminatedPaths) {
    // The result field, 50, is read as the path count and capped at paths_max. Entries 2 and 5 are
    // skipped, leaving 6 paths, which are appended after the entry already in out. So out[1] is
    // t0, out[3] is t3 and out[6] is t7.
    service_ = std::make_unique<test::inproc_service>(backend_, [](const message &req) {
        message rep = reply_for(req, 50);  // claims 50 paths
        for (size_t i = 0; i < rpc::paths_max; ++i) {
            std::string p = "usbstor#disk&ven_r5&prod_r5&rev_1.00#t" + std::to_string(i);
            // Entries are path_entry bytes apart from off_paths; each copy writes the characters
            // without a NUL.
            std::memcpy(rep.data() + rpc::off_paths + i * rpc::path_entry, p.data(), p.size());
        }
        // Entry 2 fills its 256 bytes without a NUL; entry 5 is empty.
        std::memset(rep.data() + rpc::off_paths + 2 * rpc::path_entry, 'x', rpc::path_entry);
        std::memset(rep.data() + rpc::off_paths + 5 * rpc::path_entry, 0, rpc::path_entry);
        return rep;
    });
    winrpc_discover disc;
    std::vector<std::string> out = {"hid#vid_7d3e&pid_4e9d#a"};
    EXPECT_EQ(6u, disc.enumerate("r5", out));
    ASSERT_EQ(7u, out.size());
    EXPECT_EQ("hid#vid_7d3e&pid_4e9d#a", out[0]);
    EXPECT_EQ("usbstor#disk&ven_r5&prod_r5&rev_1.00#t0", out[1]);
    EXPECT_EQ("usbstor#disk&ven_r5&prod_r5&rev_1.00#t3", out[3]);
    EXPECT_EQ("usbstor#disk&ven_r5&prod_r5&rev_1.00#t7", out[6]);
    auto reqs = service_->requests();
    ASSERT_EQ(1u, reqs.size());
    // An enumerate request carries its opcode at offset 4 and the match text as a C string from
    // offset 16.
    EXPECT_EQ(rpc::op_enumerate, get32(reqs[0], 4));
    EXPECT_STREQ("r5", reinterpret_cast<const char *>(reqs[0].data() + 16));
}

// Match text longer than 32 characters, or empty, is refused without connecting. Exactly 32 is
// sent, filling offsets 16..47, with a NUL at 48.
TEST_F(winrpc_device, EnumerateMatchTextBound) {
    serve([](const message &req) { return reply_for(req, 0); });
    winrpc_discover disc;
    std::vector<std::string> out;
    EXPECT_EQ(0u, disc.enumerate(std::string(33, 'a').c_str(), out));
    EXPECT_EQ(0u, disc.enumerate("", out));
    EXPECT_EQ(0u, service_->connections());
    EXPECT_EQ(0u, disc.enumerate(std::string(32, 'a').c_str(), out));
    auto reqs = service_->requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(std::string(32, 'a'), std::string(reinterpret_cast<const char *>(reqs[0].data() + 16), 32));
    EXPECT_EQ(0, reqs[0][48]);
}

}  // namespace
}  // namespace r5
