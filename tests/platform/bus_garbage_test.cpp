// A device that sends messages of every type and size, valid or not: the
// host side must stay within its buffers and report each call's outcome.
#include <random>
#include <sys/socket.h>

#include "bus_fixture.h"
#include "platform/hid_port.h"
#include "platform/scsi_port.h"

namespace r5::test {
namespace {

using platform::io_result;

// The same names are given to scripted_device and to the open call, so the port connects to the
// device's socket.
const std::string hid_name = "hid#vid_7d3e&pid_4e9d#0001";
const std::string disk_name = "usbstor#disk&ven_quibex&prod_r5&rev_1.00#0001";

using BusGarbage = bus_test;

// The same seed always yields the same messages. When rng() % 4 is 0 the body is 0 to 8999 bytes,
// otherwise 0 to 79, so most are short and some are far longer than any buffer the tests offer.
// Every message has at least its type byte.
std::vector<bytes> random_messages(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    const uint8_t types[] = {0x00, 0x01, 0x7F, 0x81, 0x82, 0x83, 0x84, 0xFF};
    std::vector<bytes> out;
    for (size_t i = 0; i < count; ++i) {
        const size_t len = rng() % 4 == 0 ? rng() % 9000 : rng() % 80;
        bytes m(1 + len);
        m[0] = types[rng() % sizeof types];
        for (size_t j = 1; j < m.size(); ++j)
            m[j] = static_cast<uint8_t>(rng());
        out.push_back(m);
    }
    return out;
}

// Fills the device's side with the messages, then waits for the host.
scripted_device::script flood(const std::vector<bytes> &msgs, gate &sent, gate &done) {
    // The lambda holds msgs, sent and done by reference; the tests declare them before the device,
    // whose destructor joins the thread before they go out of scope.
    return [&msgs, &sent, &done](int fd, int) {
        for (const bytes &m : msgs)
            send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        sent.open();
        // Answer every request the host makes with more of the same.
        for (;;) {
            // 200 ms without a request ends the answering loop.
            const bytes req = device_recv(fd, 200);
            if (req.empty())
                break;
            // The request's length (at most a bus message, 64 KiB) seeds the noise.
            for (const bytes &m : random_messages(static_cast<uint32_t>(req.size()), 3))
                send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        }
        // Keeps the connection open until the test is done, so the host's calls do not fail on a
        // hang-up.
        done.wait();
    };
}

// Bytes past the capacity are filled with 0xEE; any change shows a call wrote beyond the size it
// was given.
constexpr size_t guard = 32;

bool guard_intact(const bytes &buf, size_t cap) {
    for (size_t i = cap; i < buf.size(); ++i) {
        if (buf[i] != 0xEE)
            return false;
    }
    return true;
}

TEST_F(BusGarbage, HidCallsStayWithinTheirBuffers) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const std::vector<bytes> msgs = random_messages(seed, 60);
        gate sent;
        gate done;
        {
            // The inner scope joins the device thread before the socket file is unlinked, so the
            // next seed can bind the same path again.
            scripted_device dev(dir_, hid_name, flood(msgs, sent, done));
            auto port = platform::open_hid(hid_name);
            ASSERT_NE(port, nullptr);
            // Waits until the whole flood is sent, so the calls face those messages.
            sent.wait();
            std::mt19937 rng(seed);
            for (int i = 0; i < 80; ++i) {
                // Capacities run from 1 to 1100 bytes.
                const size_t cap = 1 + rng() % 1100;
                bytes buf(cap + guard, 0xEE);
                size_t got = 0;
                io_result r;
                // Every third call (i = 2, 5, 8, ...) asks for a feature with a 20 ms time-out;
                // the others read with a zero time-out.
                if (i % 3 == 2)
                    r = port->get_feature(0, buf.data(), cap, &got, 20);
                else
                    r = port->read_report(buf.data(), cap, &got, 0);
                EXPECT_LE(got, cap);
                // A call that did not succeed must report no bytes received.
                if (r != io_result::ok) {
                    EXPECT_EQ(got, 0u);
                }
                EXPECT_TRUE(guard_intact(buf, cap)) << "call " << i << " wrote past " << cap;
                // Flushes on calls 16, 33, 50 and 67.
                if (i % 17 == 16)
                    port->flush_input();
            }
            // Opened before the device is destroyed so the script returns and the join does not
            // wait for the gate's ten-second limit.
            done.open();
        }
        unlink(path_of(hid_name).c_str());
    }
}

TEST_F(BusGarbage, ScsiCallsStayWithinTheirBuffers) {
    for (uint32_t seed : {4u, 5u}) {
        SCOPED_TRACE(seed);
        const std::vector<bytes> msgs = random_messages(seed, 30);
        gate sent;
        gate done;
        {
            scripted_device dev(dir_, disk_name, flood(msgs, sent, done));
            auto port = platform::open_scsi(disk_name);
            ASSERT_NE(port, nullptr);
            sent.wait();
            const uint8_t cdb[12] = {0xFE, 0x02};
            std::mt19937 rng(seed);
            for (int i = 0; i < 40; ++i) {
                // Capacities run from 0 to 2999, so a zero-length data area is tried too.
                const size_t cap = rng() % 3000;
                bytes buf(cap + guard, 0xEE);
                const auto r = port->run(cdb, sizeof cdb, platform::scsi_direction::in, buf.data(), cap, 20);
                // Only the reported length and the guard are checked; any io result is accepted.
                EXPECT_LE(r.moved, cap);
                EXPECT_TRUE(guard_intact(buf, cap)) << "call " << i << " wrote past " << cap;
            }
            done.open();
        }
        unlink(path_of(disk_name).c_str());
    }
}

}  // namespace
}  // namespace r5::test
