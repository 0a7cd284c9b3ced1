// r5iosvr as a real process in front of a disk-class virtual token: the
// exchanges of every operation, hostile requests, clients that stall or go
// away, and the program's start and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/rpc_message.h"
#include "iosvr_process.h"
#include "scripted_service.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

using test::exchange_status;
using test::get32;
using test::message;
using test::put32;

// GenRandom for 8 bytes (extended case 2): the token answers 8 bytes + 90 00.
const std::vector<uint8_t> gen_random = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

// Operations for which rpc::message_size returns 0, such as unknown codes, get a small_size
// message, so every request has room for the header fields.
message request(uint32_t op) {
    message m(rpc::message_size(op) != 0 ? rpc::message_size(op) : rpc::small_size, 0);
    std::memcpy(m.data(), "xbiq", 4);
    put32(m, 4, op);
    return m;
}

message with_handle(uint32_t op, uint32_t handle) {
    message m = request(op);
    put32(m, rpc::off_handle, handle);
    return m;
}

class iosvr_service : public ::testing::Test {
protected:
    // The token process is started with both an HID and a disk interface on a bus directory inside
    // the temp dir. The service is then started on that same bus. disk_path_ is the disk interface
    // name computed from the serial "R5VT0001".
    void SetUp() override {
        test::vtoken_options o;
        o.bus_dir = dir_.file("bus");
        ::mkdir(o.bus_dir.c_str(), 0700);
        o.state_file = dir_.file("token.state");
        o.interfaces = "hid,disk";
        token_ = std::make_unique<test::vtoken_process>(o);
        disk_path_ = test::disk_socket_name("R5VT0001");
        service_ = std::make_unique<test::iosvr_process>(dir_.file("iosvr.sock"), o.bus_dir);
    }

    // Each exchange must get a reply of the request's size. Otherwise the reply is replaced by
    // 0xFF bytes, so field reads stay in bounds and results read as non-zero.
    message exchange(const message &m) {
        message rep;
        EXPECT_EQ(exchange_status::reply, test::raw_exchange(service_->socket_path(), m, rep));
        EXPECT_EQ(m.size(), rep.size());
        if (rep.size() != m.size())
            rep.assign(m.size(), 0xFF);
        return rep;
    }

    // The path is copied without its NUL. request() zero-fills the message, so the path is
    // terminated when it is shorter than the field.
    uint32_t open_device(const std::string &path) {
        message m = request(rpc::op_open);
        std::memcpy(m.data() + rpc::off_path, path.data(), path.size());
        message rep = exchange(m);
        EXPECT_EQ(0u, get32(rep, rpc::off_result)) << path;
        return get32(rep, rpc::off_open_handle);
    }

    // Transmit of GenRandom: the token's reply bytes, or empty on a failure.
    std::vector<uint8_t> transmit_random(uint32_t handle) {
        // A length above command_max is treated as a failure, which also keeps the copy below
        // inside the message.
        message m = with_handle(rpc::op_transmit, handle);
        put32(m, rpc::off_len, static_cast<uint32_t>(gen_random.size()));
        std::memcpy(m.data() + rpc::off_data, gen_random.data(), gen_random.size());
        message rep = exchange(m);
        uint32_t len = get32(rep, rpc::off_len);
        if (get32(rep, rpc::off_result) != 0 || len > rpc::command_max)
            return {};
        return std::vector<uint8_t>(rep.begin() + rpc::off_data, rep.begin() + rpc::off_data + len);
    }

    // dir_ is declared first, so it is destroyed last, after service_ and then token_.
    test::temp_dir dir_{"r5iosvr"};
    std::unique_ptr<test::vtoken_process> token_;
    std::unique_ptr<test::iosvr_process> service_;
    std::string disk_path_;
};

// GenRandom asks for 8 bytes, so a good reply is 10 bytes: 8 random bytes followed by 90 00.
void expect_random_reply(const std::vector<uint8_t> &reply) {
    ASSERT_EQ(10u, reply.size());
    EXPECT_EQ(0x90, reply[8]);
    EXPECT_EQ(0x00, reply[9]);
}

// The result field carries the number of listed paths, here 1. Past the first path entry the reply
// must be all zero. "nomatch" is copied with its NUL, 8 bytes.
TEST_F(iosvr_service, EnumerateListsDiskInterfacesMatchingText) {
    message m = request(rpc::op_enumerate);
    std::memcpy(m.data() + rpc::off_match, "r5", 2);
    message rep = exchange(m);
    ASSERT_EQ(1u, get32(rep, rpc::off_result));
    EXPECT_STREQ(disk_path_.c_str(), reinterpret_cast<const char *>(rep.data() + rpc::off_paths));
    for (size_t i = rpc::off_paths + rpc::path_entry; i < rep.size(); ++i)
        ASSERT_EQ(0, rep[i]) << i;

    std::memcpy(m.data() + rpc::off_match, "nomatch", 8);
    EXPECT_EQ(0u, get32(exchange(m), rpc::off_result));
    // An empty match text lists nothing (the HID interface never appears).
    std::memset(m.data() + rpc::off_match, 0, rpc::match_max);
    EXPECT_EQ(0u, get32(exchange(m), rpc::off_result));
}

TEST_F(iosvr_service, EveryOperationReachesTheToken) {
    uint32_t h = open_device(disk_path_);
    ASSERT_NE(rpc::closed_handle, h);

    expect_random_reply(transmit_random(h));

    // send, then receive the reply separately.
    message s = with_handle(rpc::op_send, h);
    put32(s, rpc::off_len, static_cast<uint32_t>(gen_random.size()));
    std::memcpy(s.data() + rpc::off_data, gen_random.data(), gen_random.size());
    EXPECT_EQ(0u, get32(exchange(s), rpc::off_result));
    message r = with_handle(rpc::op_receive, h);
    put32(r, rpc::off_len, 256);
    message rep = exchange(r);
    EXPECT_EQ(0u, get32(rep, rpc::off_result));
    ASSERT_EQ(10u, get32(rep, rpc::off_len));
    EXPECT_EQ(0x90, rep[rpc::off_data + 8]);

    // Raw receive: INQUIRY.
    message q = with_handle(rpc::op_raw_receive, h);
    // The opcode and block byte 3 form the raw command. The data moved must be non-zero and no
    // more than the 128-byte capacity.
    q[rpc::off_raw_opcode] = 0x12;
    q[rpc::off_raw_block + 3] = 0x80;
    put32(q, rpc::off_raw_len, 128);
    rep = exchange(q);
    EXPECT_EQ(0u, get32(rep, rpc::off_result));
    uint32_t moved = get32(rep, rpc::off_raw_len);
    EXPECT_GT(moved, 0u);
    EXPECT_LE(moved, 128u);

    message c = with_handle(rpc::op_close, h);
    EXPECT_EQ(0u, get32(exchange(c), rpc::off_result));
    // Closed: the handle is gone, and a second close is refused.
    EXPECT_TRUE(transmit_random(h).empty());
    EXPECT_NE(0u, get32(exchange(c), rpc::off_result));
}

// Reopening the same device after a close must yield a different handle. The old handle stays dead
// while the new one works.
TEST_F(iosvr_service, HandlesAreNotReusedAfterClose) {
    uint32_t first = open_device(disk_path_);
    EXPECT_EQ(0u, get32(exchange(with_handle(rpc::op_close, first)), rpc::off_result));
    uint32_t second = open_device(disk_path_);
    EXPECT_NE(first, second);
    EXPECT_TRUE(transmit_random(first).empty());
    expect_random_reply(transmit_random(second));
}

// A receive with no preceding send must fail with a length of 0. The handle must remain usable
// afterwards.
TEST_F(iosvr_service, ReceiveWithNothingPendingFailsCleanly) {
    uint32_t h = open_device(disk_path_);
    message r = with_handle(rpc::op_receive, h);
    put32(r, rpc::off_len, 64);
    message rep = exchange(r);
    EXPECT_NE(0u, get32(rep, rpc::off_result));
    EXPECT_EQ(0u, get32(rep, rpc::off_len));
    expect_random_reply(transmit_random(h));
}

// A hostile request: built from a valid one by the test's mutation.
struct hostile_case {
    // build gets the test's live handle and the disk path, so mutations can aim near real values.
    const char *name;
    message (*build)(uint32_t handle, const std::string &disk_path);
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

// The path is cut to path_field bytes. A path at least that long fills the field with no NUL.
message open_of(const std::string &path) {
    message m = request(rpc::op_open);
    std::memcpy(m.data() + rpc::off_path, path.data(), std::min(path.size(), rpc::path_field));
    return m;
}

// The 7 GenRandom bytes are always copied, so len can be made to disagree with the data actually
// present.
message transmit_of(uint32_t handle, uint32_t len) {
    message m = with_handle(rpc::op_transmit, handle);
    put32(m, rpc::off_len, len);
    std::memcpy(m.data() + rpc::off_data, gen_random.data(), gen_random.size());
    return m;
}

// Each builder starts from a valid request and breaks one thing: the magic, the operation code,
// the packet size, a length field, the handle, or the device path.
const hostile_case hostile_cases[] = {
    {"wrong_magic_transmit",
     [](uint32_t h, const std::string &) {
         message m = transmit_of(h, 7);
         m[0] = 'X';
         return m;
     }},
    {"wrong_magic_close_of_live_handle",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_close, h);
         std::memcpy(m.data(), "qibx", 4);
         return m;
     }},
    {"wrong_magic_enumerate",
     [](uint32_t, const std::string &) {
         message m = request(rpc::op_enumerate);
         m[3] = 0;
         std::memcpy(m.data() + rpc::off_match, "r5", 2);
         return m;
     }},
    {"unused_code_1006", [](uint32_t h, const std::string &) { return with_handle(1006, h); }},
    {"unknown_code_1009", [](uint32_t h, const std::string &) { return with_handle(1009, h); }},
    {"unknown_code_large",
     [](uint32_t h, const std::string &) {
         // The handle is written at byte 16 directly, since the unknown code has no size from
         // rpc::message_size.
         message m(rpc::large_size, 0);
         std::memcpy(m.data(), "xbiq", 4);
         put32(m, 4, 0x7FFFFFFF);
         put32(m, 16, h);
         return m;
     }},
    {"empty_packet", [](uint32_t, const std::string &) { return message{}; }},
    {"header_only",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_close, h);
         m.resize(16);
         return m;
     }},
    {"short_by_one",
     [](uint32_t h, const std::string &) {
         message m = transmit_of(h, 7);
         m.pop_back();
         return m;
     }},
    {"long_by_one",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_close, h);
         m.push_back(0);
         return m;
     }},
    {"small_code_in_large_message",
     [](uint32_t h, const std::string &) {
         message m = transmit_of(h, 7);
         m.resize(rpc::large_size, 0);
         return m;
     }},
    {"raw_code_in_small_message",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_raw_receive, h);
         m.resize(rpc::small_size);
         return m;
     }},
    {"oversized_packet",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_raw_send, h);
         m.resize(rpc::large_size + 4096, 0xAB);
         return m;
     }},
    {"send_length_beyond_message",
     [](uint32_t h, const std::string &) {
         message m = transmit_of(h, 7);
         // The transmit is relabelled as a send whose length is one more than command_max.
         put32(m, 4, rpc::op_send);
         put32(m, rpc::off_len, rpc::command_max + 1);
         return m;
     }},
    {"transmit_length_huge", [](uint32_t h, const std::string &) { return transmit_of(h, 0xFFFFFFFF); }},
    {"receive_capacity_beyond_message",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_receive, h);
         put32(m, rpc::off_len, rpc::command_max + 1);
         return m;
     }},
    {"raw_send_length_beyond_message",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_raw_send, h);
         m[rpc::off_raw_opcode] = 0xFB;
         put32(m, rpc::off_raw_len, rpc::raw_max + 1);
         return m;
     }},
    {"raw_receive_capacity_huge",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_raw_receive, h);
         m[rpc::off_raw_opcode] = 0x12;
         put32(m, rpc::off_raw_len, 0xFFFFFFFF);
         return m;
     }},
    {"transmit_unknown_handle", [](uint32_t h, const std::string &) { return transmit_of(h + 1000, 7); }},
    {"transmit_handle_zero", [](uint32_t, const std::string &) { return transmit_of(0, 7); }},
    {"transmit_closed_marker_handle",
     [](uint32_t, const std::string &) { return transmit_of(rpc::closed_handle, 7); }},
    {"raw_receive_unknown_handle",
     [](uint32_t h, const std::string &) {
         message m = with_handle(rpc::op_raw_receive, h + 77);
         m[rpc::off_raw_opcode] = 0x12;
         put32(m, rpc::off_raw_len, 128);
         return m;
     }},
    {"close_unknown_handle",
     [](uint32_t h, const std::string &) { return with_handle(rpc::op_close, h + 5); }},
    {"open_unknown_device",
     [](uint32_t, const std::string &) { return open_of("usbstor#disk&ven_r5&prod_r5&rev_1.00#nosuch"); }},
    {"open_path_prefix", [](uint32_t, const std::string &p) { return open_of(p.substr(0, p.size() - 1)); }},
    {"open_path_with_suffix", [](uint32_t, const std::string &p) { return open_of(p + "x"); }},
    {"open_hid_interface",
     [](uint32_t, const std::string &) { return open_of("hid#vid_7d3e&pid_4e9d#r5vt0001"); }},
    {"open_outside_bus", [](uint32_t, const std::string &) { return open_of("../../../../etc/passwd"); }},
    {"open_absolute_path", [](uint32_t, const std::string &) { return open_of("/dev/null"); }},
    {"open_empty_path", [](uint32_t, const std::string &) { return open_of(""); }},
    {"open_path_without_nul", [](uint32_t, const std::string &) { return open_of(std::string(400, 'r')); }},
    {"open_path_unterminated_device_name",
     [](uint32_t, const std::string &p) {
         std::string s = p;
         // The path is padded with '5' up to the full field. It has no NUL and extends past the
         // real device name.
         s.resize(rpc::path_field, '5');
         return open_of(s);
     }},
};

class iosvr_hostile : public iosvr_service, public ::testing::WithParamInterface<hostile_case> {};

// A hostile request may either get a reply of its own size with a non-zero result, or have its
// connection closed. failed is not accepted. For an open, the handle field must be closed_handle.
// The size checks keep both get32 reads inside their messages.
TEST_P(iosvr_hostile, RefusedAndChangesNothing) {
    uint32_t h = open_device(disk_path_);
    message m = GetParam().build(h, disk_path_);
    message rep;
    exchange_status st = test::raw_exchange(service_->socket_path(), m, rep);
    if (st == exchange_status::reply) {
        EXPECT_EQ(m.size(), rep.size());
        EXPECT_NE(0u, get32(rep, rpc::off_result));
        if (rep.size() >= rpc::small_size && m.size() >= 8 && get32(m, 4) == rpc::op_open) {
            EXPECT_EQ(rpc::closed_handle, get32(rep, rpc::off_open_handle));
        }
    } else {
        EXPECT_EQ(exchange_status::closed, st);
    }
    // The service still runs, the open handle still works, and a new device
    // can still be opened.
    expect_random_reply(transmit_random(h));
    uint32_t h2 = open_device(disk_path_);
    EXPECT_NE(h, h2);
    expect_random_reply(transmit_random(h2));
}

INSTANTIATE_TEST_SUITE_P(cases, iosvr_hostile, ::testing::ValuesIn(hostile_cases),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(iosvr_service, StalledClientDoesNotBlockOthers) {
    uint32_t h = open_device(disk_path_);
    // One client connects and sends nothing; another sends a request and
    // goes away before reading the reply.
    int stalled = test::connect_seqpacket(service_->socket_path());
    ASSERT_GE(stalled, 0);
    int gone = test::connect_seqpacket(service_->socket_path());
    ASSERT_GE(gone, 0);
    message m = transmit_of(h, 7);
    // The request is sent in full, then the connection is closed without reading the reply.
    ASSERT_EQ(static_cast<ssize_t>(m.size()), ::send(gone, m.data(), m.size(), MSG_NOSIGNAL));
    ::close(gone);
    // While the stalled connection is still open, others are served.
    expect_random_reply(transmit_random(h));
    expect_random_reply(transmit_random(open_device(disk_path_)));
    // The stalled connection is closed by the service in the end.
    char b;
    // Blocks until the service closes the silent connection; recv then returns 0.
    EXPECT_EQ(0, ::recv(stalled, &b, 1, 0));
    ::close(stalled);
}

TEST_F(iosvr_service, ConcurrentClientsEachGetTheirOwnReplies) {
    // Several clients, each with its own handle, exchange at the same time;
    // every reply must be a whole, correct answer to that client's command.
    constexpr size_t clients = 4;
    constexpr int rounds = 15;
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < clients; ++i)
        handles.push_back(open_device(disk_path_));
    std::vector<int> good(clients, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i) {
        // Each thread writes only its own good entry and uses its own connections. Failed rounds
        // are skipped rather than asserted, and the counts are checked after join.
        threads.emplace_back([this, &handles, &good, i] {
            for (int r = 0; r < rounds; ++r) {
                message m = transmit_of(handles[i], 7);
                message rep;
                if (test::raw_exchange(service_->socket_path(), m, rep) != exchange_status::reply ||
                    rep.size() != rpc::small_size)
                    continue;
                if (get32(rep, rpc::off_result) == 0 && get32(rep, rpc::off_len) == 10 &&
                    rep[rpc::off_data + 8] == 0x90 && rep[rpc::off_data + 9] == 0x00)
                    ++good[i];
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < clients; ++i)
        EXPECT_EQ(rounds, good[i]) << "client " << i;
}

// idlest is opened first and never used again. busy is used before each of the 70 further opens,
// which keeps it recent. Afterwards idlest must fail while busy still works.
TEST_F(iosvr_service, FullHandleTableClosesTheIdlestDevice) {
    // Handles left open by clients that went away cannot lock the service
    // out: when the table is full, the device idle longest is closed.
    uint32_t idlest = open_device(disk_path_);
    uint32_t busy = open_device(disk_path_);
    for (int i = 0; i < 70; ++i) {
        expect_random_reply(transmit_random(busy));
        ASSERT_NE(rpc::closed_handle, open_device(disk_path_)) << i;
    }
    EXPECT_TRUE(transmit_random(idlest).empty());
    expect_random_reply(transmit_random(busy));
}

TEST_F(iosvr_service, MoreStalledClientsThanWorkersStillLetOthersThrough) {
    // More silent connections than the service serves at once: each is cut
    // off after the service's receive time-out, and a real client that
    // queued behind them is answered.
    uint32_t h = open_device(disk_path_);
    // 24 connections are opened and held silent while the real client's transmit must still be
    // answered. They are closed only afterwards.
    std::vector<int> stalled;
    for (int i = 0; i < 24; ++i) {
        int fd = test::connect_seqpacket(service_->socket_path());
        ASSERT_GE(fd, 0) << i;
        stalled.push_back(fd);
    }
    expect_random_reply(transmit_random(h));
    for (int fd : stalled)
        ::close(fd);
}

// A value near one of the bounds that matter, or anything at all.
uint32_t edgy_length(std::mt19937 &rng, uint32_t bound) {
    // rng() % 5 picks one of five values: the bound itself, one past it, a uniform value in
    // 0..bound, one of the four largest uint32 values, or any 32-bit value.
    switch (rng() % 5) {
    case 0: return bound;
    case 1: return bound + 1;
    case 2: return std::uniform_int_distribution<uint32_t>(0, bound)(rng);
    case 3: return 0xFFFFFFFFu - rng() % 4;
    default: return static_cast<uint32_t>(rng());
    }
}

TEST_F(iosvr_service, RandomisedRequestsNeverHarmTheService) {
    uint32_t h = open_device(disk_path_);
    // A fixed seed makes every run, and so any failure, repeat the same sequence of requests.
    std::mt19937 rng(20261212);
    // 1006, 999 and 0 are codes outside the named operations.
    const uint32_t ops[] = {rpc::op_enumerate,
                            rpc::op_open,
                            rpc::op_close,
                            rpc::op_send,
                            rpc::op_receive,
                            rpc::op_transmit,
                            1006,
                            rpc::op_raw_send,
                            rpc::op_raw_receive,
                            999,
                            0};
    for (int i = 0; i < 300; ++i) {
        uint32_t op = ops[rng() % (sizeof ops / sizeof ops[0])];
        // One request in 8 takes a random small or large size instead of its operation's size. A
        // size of 0 becomes small_size. One in 16 is then replaced by a size below 64, which may
        // be shorter than the header.
        size_t size =
            rng() % 8 == 0 ? (rng() % 2 ? rpc::small_size : rpc::large_size) : rpc::message_size(op);
        if (size == 0)
            size = rpc::small_size;
        if (rng() % 16 == 0)
            size = rng() % 64;
        message m(size);
        for (auto &b : m)
            b = static_cast<uint8_t>(rng());
        // Header fields are written only when 16 bytes fit. One request in 8 keeps a random magic.
        // The length fields are placed only where the message reaches their data offsets.
        if (size >= 16) {
            if (rng() % 8 != 0)
                std::memcpy(m.data(), "xbiq", 4);
            put32(m, 4, op);
            // Never the live handle: the test's own device must stay open.
            uint32_t other = rng() % 3 == 0 ? h + 1 + rng() % 4 : static_cast<uint32_t>(rng());
            // A random value equal to h is moved to h + 1, so no request ever names the live
            // handle.
            put32(m, rpc::off_handle, other == h ? h + 1 : other);
            if (size >= rpc::off_data)
                put32(m, rpc::off_len, edgy_length(rng, rpc::command_max));
            if (size >= rpc::off_raw_data)
                put32(m, rpc::off_raw_len, edgy_length(rng, rpc::raw_max));
        }
        message rep;
        exchange_status st = test::raw_exchange(service_->socket_path(), m, rep);
        // Every request must end in either a reply or a closed connection. A reply must match the
        // request's size.
        ASSERT_NE(exchange_status::failed, st) << "request " << i;
        if (st == exchange_status::reply) {
            ASSERT_EQ(m.size(), rep.size()) << "request " << i;
        }
    }
    expect_random_reply(transmit_random(h));
}

// A fault of the token's link on the next reply and the receive result it
// must give.
struct link_fault_case {
    // control is the command sent to the token's control channel. result is the receive result it
    // must cause.
    const char *name;
    const char *control;
    uint32_t result;
};

void PrintTo(const link_fault_case &c, std::ostream *os) { *os << c.name; }

class iosvr_link_fault : public iosvr_service, public ::testing::WithParamInterface<link_fault_case> {};

// The send itself must succeed. The fault affects only the next reply, so the receive reports
// c.result with a length of 0, and the following transmit works again.
TEST_P(iosvr_link_fault, ReceiveReportsFaultAndNextExchangeWorks) {
    const link_fault_case &c = GetParam();
    uint32_t h = open_device(disk_path_);
    ASSERT_EQ("ok", token_->control(c.control));
    message s = with_handle(rpc::op_send, h);
    put32(s, rpc::off_len, static_cast<uint32_t>(gen_random.size()));
    std::memcpy(s.data() + rpc::off_data, gen_random.data(), gen_random.size());
    EXPECT_EQ(0u, get32(exchange(s), rpc::off_result));
    message r = with_handle(rpc::op_receive, h);
    put32(r, rpc::off_len, 256);
    message rep = exchange(r);
    EXPECT_EQ(c.result, get32(rep, rpc::off_result));
    EXPECT_EQ(0u, get32(rep, rpc::off_len));
    expect_random_reply(transmit_random(h));
}

// "corrupt 1", "overlong 1" and "drop-replies 1" must give result_frame_marker,
// result_frame_overrun and result_io_failed respectively.
INSTANTIATE_TEST_SUITE_P(
    cases, iosvr_link_fault,
    ::testing::Values(link_fault_case{"marker_lost", "corrupt 1", rpc::result_frame_marker},
                      link_fault_case{"length_overlong", "overlong 1", rpc::result_frame_overrun},
                      link_fault_case{"reply_dropped", "drop-replies 1", rpc::result_io_failed}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// While unplugged, the open handle fails, enumerate lists nothing and a new open is refused. After
// plugging back in, a fresh open must work.
TEST_F(iosvr_service, TokenUnpluggedThenReplugged) {
    uint32_t h = open_device(disk_path_);
    EXPECT_EQ("ok", token_->control("unplug"));
    EXPECT_TRUE(transmit_random(h).empty());
    message m = request(rpc::op_enumerate);
    std::memcpy(m.data() + rpc::off_match, "r5", 2);
    EXPECT_EQ(0u, get32(exchange(m), rpc::off_result));
    EXPECT_NE(0u, get32(exchange(open_of(disk_path_)), rpc::off_result));
    EXPECT_EQ("ok", token_->control("plug"));
    expect_random_reply(transmit_random(open_device(disk_path_)));
}

// stop() returns the waitpid status. The service must exit with 0 and leave no file at its socket
// path, so lstat fails.
TEST_F(iosvr_service, StopsOnSigtermAndRemovesSocket) {
    std::string sock = service_->socket_path();
    int status = service_->stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    struct stat st;
    EXPECT_NE(0, ::lstat(sock.c_str(), &st));
}

TEST_F(iosvr_service, SecondInstanceOnSameSocketRefused) {
    // A second instance on the live socket must exit with a non-zero code, and the first must keep
    // serving.
    EXPECT_NE(0, test::run_iosvr({"--socket", service_->socket_path(), "--bus", token_->bus_dir()}, 10000));
    // The first one is unharmed.
    uint32_t h = open_device(disk_path_);
    expect_random_reply(transmit_random(h));
}

TEST(iosvr_program, CommandLine) {
    test::temp_dir dir("r5iosvr");
    // Bad arguments give 2 and --help gives 0. An unusable socket path gives 1, whether it is an
    // existing regular file, which must stay a regular file, or a 200-character name.
    EXPECT_EQ(2, test::run_iosvr({"--bogus"}, 10000));
    EXPECT_EQ(2, test::run_iosvr({"--socket"}, 10000));
    EXPECT_EQ(0, test::run_iosvr({"--help"}, 10000));
    // A socket path that is an existing ordinary file is left alone.
    std::string file = dir.file("not-a-socket");
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    EXPECT_EQ(1, test::run_iosvr({"--socket", file, "--bus", dir.path()}, 10000));
    struct stat st;
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1, test::run_iosvr({"--socket", dir.file(std::string(200, 's')), "--bus", dir.path()}, 10000));
}

TEST(iosvr_program, ReplacesStaleSocketFile) {
    test::temp_dir dir("r5iosvr");
    std::string sock = dir.file("iosvr.sock");
    {
        // A socket file left behind by a listener that is gone.
        test::scripted_service gone(sock, [](const message &) { return message{}; });
    }
    // Binding and then closing without listening leaves a socket file that nobody serves. The
    // service must still start on that path and answer.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ::close(fd);
    test::iosvr_process svc(sock, dir.path());
    message m = request(rpc::op_enumerate);
    std::memcpy(m.data() + rpc::off_match, "r5", 2);
    message rep;
    ASSERT_EQ(exchange_status::reply, test::raw_exchange(sock, m, rep));
    // The temp dir holds no token, so enumerate lists 0 paths.
    EXPECT_EQ(0u, get32(rep, rpc::off_result));  // an empty bus
}

}  // namespace
}  // namespace r5
