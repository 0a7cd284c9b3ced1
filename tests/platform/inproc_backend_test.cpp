// The in-process back end's ports: answers queued for reads and cut to the
// reader's capacity, reads that time out at once, flushing, handles of
// their own, failures that end a handle, unplugging, feature reads,
// capabilities and SCSI command blocks.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend_registry.h"
#include "platform/hid_port.h"
#include "platform/inproc_backend.h"
#include "platform/scsi_port.h"

namespace r5::platform {
namespace {

const std::string hid_path = "hid#vid_7d3e&pid_4e9d#ip1";
const std::string disk_path = "usbstor#disk&ven_a&prod_r5&rev_1#ip1";

using bytes = std::vector<uint8_t>;

// backend_ is declared before scope_, and members are built in declaration order, so scope_ is
// made from an already-created back end; handles_ counts the handles that connect makes across the
// whole test.
class InprocTest : public ::testing::Test {
protected:
    // An interface whose handles answer every output report with
    // `answers` copies of it, each with its last byte set to the copy's
    // number, and count the handles made.
    void add_echo(size_t answers, io_result result = io_result::ok) {
        inproc_hid_interface i;
        i.caps = [] { return hid_lengths(65, 65, 65); };
        // Each call of connect makes one new handle, so every open of hid_path gets its own
        // callbacks and its own number.
        i.connect = [this, answers, result] {
            // Pre-increment numbers the handles from 1, which is the value
            // EveryOpenHasAHandleOfItsOwn expects in buf[0] for the first open.
            const size_t handle = ++handles_;
            inproc_hid_handle h;
            h.write = [answers, result, handle](const uint8_t *r, size_t len,
                                                std::vector<report_bytes> *out) {
                for (size_t k = 0; k < answers; ++k) {
                    report_bytes a(r, r + len);
                    // A 65-byte write with answers = 3 on handle 1 yields three copies with byte 0
                    // = 1 and byte 64 = 0, 1, 2. The caller's last and first bytes are
                    // overwritten.
                    a.back() = static_cast<uint8_t>(k);
                    a.front() = static_cast<uint8_t>(handle);
                    out->push_back(a);
                }
                // The result is returned after the answers are pushed. The failures test shows
                // that answers of a write that returned timeout or failed are never read back.
                return result;
            };
            // Fills 65 bytes of 0x33 and puts the asked report id in byte 0, so a read cut to 20
            // bytes shows 0 first and 0x33 at index 19.
            h.feature = [](uint8_t id, report_bytes *out) {
                *out = report_bytes(65, 0x33);
                (*out)[0] = id;
                return io_result::ok;
            };
            return h;
        };
        // Adding under a path that is already present replaces the interface and ends handles
        // opened from the old one.
        backend_->add_hid(hid_path, std::move(i));
    }

    // error is optional; the open's errno-style code is copied out only when a pointer is given.
    std::unique_ptr<hid_port> open(int *error = nullptr) {
        int e = 0;
        auto port = open_hid(hid_path, &e);
        if (error != nullptr)
            *error = e;
        return port;
    }

    std::shared_ptr<inproc_backend> backend_ = std::make_shared<inproc_backend>();
    backend_scope scope_{{backend_}};
    size_t handles_ = 0;
};

TEST_F(InprocTest, AnswersAreQueuedInOrderAndCutToTheCapacity) {
    add_echo(3);
    auto port = open();
    ASSERT_NE(port, nullptr);
    const bytes out(65, 0x01);
    ASSERT_EQ(port->write_report(out.data(), out.size(), 100), io_result::ok);
    uint8_t buf[65];
    size_t got = 0;
    ASSERT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::ok);
    EXPECT_EQ(got, 65u);
    EXPECT_EQ(buf[64], 0);
    // The second copy is consumed by this 10-byte read. Its bytes past the tenth are dropped, not
    // kept for the next read, which is why the next read returns copy 2 and not the rest of copy
    // 1.
    ASSERT_EQ(port->read_report(buf, 10, &got, 100), io_result::ok);
    EXPECT_EQ(got, 10u);  // cut to the reader's capacity
    ASSERT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::ok);
    EXPECT_EQ(buf[64], 2);
    // Nothing more can come: the read gives up at once, whatever its limit.
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 0xFFFFFFFF), io_result::timeout);
    EXPECT_EQ(got, 0u);
    // A flush drops what is queued.
    ASSERT_EQ(port->write_report(out.data(), out.size(), 100), io_result::ok);
    // The write just queued one copy; after the flush the read below finds nothing and times out.
    EXPECT_TRUE(port->flush_input());
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::timeout);
}

TEST_F(InprocTest, EveryOpenHasAHandleOfItsOwn) {
    add_echo(1);
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    const bytes out(65, 0x07);
    ASSERT_EQ(a->write_report(out.data(), out.size(), 100), io_result::ok);
    uint8_t buf[65];
    size_t got = 0;
    // The answer produced by a's write sits only in a's queue, so b has nothing to read.
    EXPECT_EQ(b->read_report(buf, sizeof buf, &got, 100), io_result::timeout);
    ASSERT_EQ(a->read_report(buf, sizeof buf, &got, 100), io_result::ok);
    EXPECT_EQ(buf[0], 1);  // made by the first handle
    // Two opens called connect twice, and the back end's own open count agrees.
    EXPECT_EQ(handles_, 2u);
    EXPECT_EQ(backend_->opens(hid_path), 2u);
}

TEST_F(InprocTest, QueueKeepsTheNewestReports) {
    // Copies 0 to kept+4 are made. Only the newest inproc_kept_reports survive, so the oldest left
    // is copy 5.
    add_echo(inproc_kept_reports + 5);
    auto port = open();
    const bytes out(65, 0x01);
    ASSERT_EQ(port->write_report(out.data(), out.size(), 100), io_result::ok);
    uint8_t buf[65];
    size_t got = 0;
    ASSERT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::ok);
    EXPECT_EQ(buf[64], 5);  // the five oldest were dropped
}

TEST_F(InprocTest, FailuresAndUnplugEndTheHandle) {
    struct row {
        const char *name;
        io_result write_result;
        bool unplug;
        io_result first;  // what the write returns
    };
    const row rows[] = {
        {"write_failed", io_result::failed, false, io_result::failed},
        {"write_timeout_keeps_handle", io_result::timeout, false, io_result::timeout},
        {"unplugged", io_result::ok, true, io_result::failed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        add_echo(1, r.write_result);
        auto port = open();
        ASSERT_NE(port, nullptr);
        if (r.unplug) {
            ASSERT_TRUE(backend_->remove(hid_path));
        }
        const bytes out(65, 0x01);
        EXPECT_EQ(port->write_report(out.data(), out.size(), 100), r.first);
        // Only a failed write ends the handle. After that, flush returns false and read and
        // feature calls fail. A timed-out write leaves the handle usable: flush works, the read
        // times out on an empty queue and the feature read succeeds.
        const bool ended = r.first == io_result::failed;
        EXPECT_EQ(port->flush_input(), !ended);
        uint8_t buf[65];
        size_t got = 0;
        EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 100),
                  ended ? io_result::failed : io_result::timeout);
        EXPECT_EQ(port->get_feature(0, buf, sizeof buf, &got, 100),
                  ended ? io_result::failed : io_result::ok);
        // Clears the path so the next row's add_echo starts fresh; the result is ignored because
        // the unplug row has already removed it.
        backend_->remove(hid_path);
    }
    int error = 0;
    // With every row's interface removed, the path is unknown: the open reports ENOENT,
    // enumeration finds nothing and a second remove returns false.
    EXPECT_EQ(open(&error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(enumerate_hid({"vid_7d3e"}, 32).empty());
    EXPECT_FALSE(backend_->remove(hid_path));
}

TEST_F(InprocTest, ReadCallbackIsAskedOnlyWhenNothingIsQueued) {
    int asked = 0;
    inproc_hid_interface i;
    i.connect = [&asked] {
        inproc_hid_handle h;
        h.write = [](const uint8_t *, size_t, std::vector<report_bytes> *out) {
            out->push_back({0, 0xA1});
            return io_result::ok;
        };
        // The read callback is reached only once the queue is empty. The first call (asked = 1)
        // returns 0xB2 with ok, and the second (asked = 2) returns failed, which ends the handle.
        h.read = [&asked](report_bytes *out, uint32_t) {
            ++asked;
            *out = {0, 0xB2};
            return asked < 2 ? io_result::ok : io_result::failed;
        };
        return h;
    };
    backend_->add_hid(hid_path, std::move(i));
    auto port = open();
    const uint8_t out[2] = {0, 1};
    ASSERT_EQ(port->write_report(out, 2, 100), io_result::ok);
    uint8_t buf[8];
    size_t got = 0;
    ASSERT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::ok);
    EXPECT_EQ(buf[1], 0xA1);
    ASSERT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::ok);
    EXPECT_EQ(buf[1], 0xB2);
    EXPECT_EQ(port->read_report(buf, sizeof buf, &got, 100), io_result::failed);
    // asked stays 2 because the ended handle answers the write itself, without calling any
    // callback.
    EXPECT_EQ(port->write_report(out, 2, 100), io_result::failed);  // the device dropped the handle
    EXPECT_EQ(asked, 2);
}

TEST_F(InprocTest, FeatureReadsAndCapabilities) {
    // No answers: only the feature callback and capabilities are used here.
    add_echo(0);
    auto port = open();
    uint8_t buf[65];
    size_t got = 0;
    ASSERT_EQ(port->get_feature(0, buf, 20, &got, 100), io_result::ok);
    EXPECT_EQ(got, 20u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[19], 0x33);
    hid_report_lengths lengths;
    // A return of 0 means found, with the lengths taken from the interface's caps callback (65
    // each).
    EXPECT_EQ(hid_report_lengths_of(hid_path, &lengths), 0);
    EXPECT_EQ(lengths.feature, 65u);

    // No feature callback, no capabilities, no connection.
    inproc_hid_interface bare;
    bare.connect = [] {
        inproc_hid_handle h;
        h.write = [](const uint8_t *, size_t, std::vector<report_bytes> *) { return io_result::ok; };
        return h;
    };
    // Replacing the interface ends the handle that port still holds.
    backend_->add_hid(hid_path, bare);
    EXPECT_EQ(port->get_feature(0, buf, sizeof buf, &got, 100), io_result::failed)
        << "replaced: the old handle ended";
    port = open();
    EXPECT_EQ(port->get_feature(0, buf, sizeof buf, &got, 100), io_result::failed);
    // The bare interface has no caps callback and the code returns -2; a path with no interface at
    // all returns -1.
    EXPECT_EQ(hid_report_lengths_of(hid_path, &lengths), -2);
    EXPECT_EQ(hid_output_report_length("hid#vid_7d3e&pid_4e9d#none"), -1);
    // An interface with no connect callback registers the path, but opening it fails with
    // ECONNREFUSED.
    backend_->add_hid(hid_path, inproc_hid_interface{});
    int error = 0;
    EXPECT_EQ(open(&error), nullptr);
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(InprocTest, ScsiBlocksReachTheCallbackWithinTheirBounds) {
    std::vector<bytes> seen;
    inproc_disk_interface d;
    d.connect = [&seen] {
        return [&seen](const uint8_t *cdb, size_t cdb_len, scsi_direction dir, uint8_t *data, size_t len,
                       uint32_t) {
            seen.emplace_back(cdb, cdb + cdb_len);
            scsi_result r;
            r.io = io_result::ok;
            // Command block byte 0 = 0x00 gets status 2 so the test can tell which block it
            // answered. The callback claims len + 100 bytes moved to check that the port caps the
            // count.
            r.scsi_status = cdb[0] == 0x00 ? 2 : 0;
            if (dir == scsi_direction::in && len > 0)
                data[0] = 0x5A;
            r.moved = len + 100;  // more than there is room for
            return r;
        };
    };
    backend_->add_disk(disk_path, std::move(d));
    int error = 0;
    auto port = open_scsi(disk_path, &error);
    ASSERT_NE(port, nullptr);
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    scsi_result r = port->run(inquiry, sizeof inquiry, scsi_direction::in, data, sizeof data, 100);
    EXPECT_EQ(r.io, io_result::ok);
    // The claimed 36 + 100 bytes moved is capped at the 36-byte buffer.
    EXPECT_EQ(r.moved, sizeof data);
    EXPECT_EQ(data[0], 0x5A);
    const uint8_t tur[6] = {0x00};
    EXPECT_EQ(port->run(tur, sizeof tur, scsi_direction::out, nullptr, 0, 100).scsi_status, 2);
    // Refused unsent.
    const uint8_t long_cdb[17] = {0x12};
    EXPECT_EQ(port->run(long_cdb, sizeof long_cdb, scsi_direction::in, data, 8, 100).io, io_result::failed);
    EXPECT_EQ(port->run(inquiry, sizeof inquiry, scsi_direction::in, nullptr, 8, 100).io, io_result::failed);
    EXPECT_EQ(port->run(inquiry, 0, scsi_direction::in, data, 8, 100).io, io_result::failed);
    // Only INQUIRY and the 0x00 block reached the callback. The 17-byte block, the null data
    // pointer with a length of 8 and the zero-length block never did.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(enumerate_disks("r5", 32), std::vector<std::string>{disk_path});
    backend_->remove(disk_path);
    // After removal the port fails the command itself; seen stays at 2.
    EXPECT_EQ(port->run(inquiry, sizeof inquiry, scsi_direction::in, data, sizeof data, 100).io,
              io_result::failed);
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace r5::platform
