// Discovery of interfaces on the virtual bus, and output report lengths
// read through GET_CAPS.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bus_fixture.h"
#include "platform/hid_port.h"
#include "platform/scsi_port.h"

namespace r5::test {
namespace {

using platform::enumerate_disks;
using platform::enumerate_hid;

// Four paths: hid_a and hid_b share one vendor and product, hid_other has another, and disk_a is a
// disk-class name.
const std::string hid_a = "hid#vid_7d3e&pid_4e9d#0001";
const std::string hid_b = "hid#vid_7d3e&pid_4e9d#0002";
const std::string hid_other = "hid#vid_1234&pid_5678#0001";
const std::string disk_a = "usbstor#disk&ven_quibex&prod_r5&rev_1.00#0001";

using BusDiscovery = bus_test;

// The sockets are made out of order, but enumerate_hid returns them sorted by name. hid_other
// fails the pattern, and the disk only shows up through enumerate_disks.
TEST_F(BusDiscovery, ListsHidAndDiskSocketsSeparately) {
    make_socket_file(hid_b);
    make_socket_file(hid_a);
    make_socket_file(hid_other);
    make_socket_file(disk_a);

    EXPECT_EQ(enumerate_hid({"vid_7d3e&pid_4e9d"}, 32), (std::vector<std::string>{hid_a, hid_b}));
    EXPECT_EQ(enumerate_disks("r5", 32), (std::vector<std::string>{disk_a}));
}

TEST_F(BusDiscovery, PatternsSelectPaths) {
    make_socket_file(hid_a);
    make_socket_file(hid_other);

    struct row {
        std::vector<std::string> patterns;
        std::vector<std::string> expected;
    };
    // Any matching pattern selects a path. The results are sorted, so hid_other ("vid_1234") comes
    // before hid_a. An empty pattern, an empty list, an uppercase pattern and an absent vendor all
    // list nothing.
    const row rows[] = {
        {{"vid_1234&pid_5678"}, {hid_other}},
        {{"vid_9999", "vid_1234&pid_5678"}, {hid_other}},
        {{"vid_7d3e&pid_4e9d", "vid_1234"}, {hid_other, hid_a}},  // sorted by name
        {{""}, {}},
        {{}, {}},
        {{"VID_7D3E&PID_4E9D"}, {}},  // matching is case-sensitive on the pattern's side
        {{"vid_0000"}, {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(enumerate_hid(r.patterns, 32), r.expected) << testing::PrintToString(r.patterns);
}

// "0001" matches the tail of both disk_a and hid_a, but only the disk is listed. An empty match
// text lists nothing.
TEST_F(BusDiscovery, DiskMatchTextNeverListsHidSockets) {
    make_socket_file(hid_a);
    make_socket_file(disk_a);
    EXPECT_EQ(enumerate_disks("0001", 32), (std::vector<std::string>{disk_a}));
    EXPECT_TRUE(enumerate_disks("", 32).empty());
    EXPECT_TRUE(enumerate_disks("prod_r6", 32).empty());
}

// Plain files, an uppercase name, a name with a space and a symlink to a live socket are all
// skipped; only the real socket hid_a is listed.
TEST_F(BusDiscovery, IgnoresEntriesThatAreNotUsableSockets) {
    make_plain_file("hid#vid_7d3e&pid_4e9d#plainfile");
    make_plain_file("usbstor#disk&ven_x&prod_r5&rev_1.00#plainfile");
    make_socket_file("HID#VID_7D3E&PID_4E9D#UPPER");
    make_socket_file("hid#vid_7d3e&pid_4e9d#with space");
    ASSERT_EQ(symlink(path_of(hid_a).c_str(), path_of("hid#vid_7d3e&pid_4e9d#link").c_str()), 0);
    make_socket_file(hid_a);

    EXPECT_EQ(enumerate_hid({"vid_7d3e&pid_4e9d"}, 32), (std::vector<std::string>{hid_a}));
    EXPECT_TRUE(enumerate_disks("r5", 32).empty());
}

// The limit keeps the first paths in sorted order; a limit of 0 lists nothing.
TEST_F(BusDiscovery, StopsAtTheLimit) {
    make_socket_file(hid_a);
    make_socket_file(hid_b);
    make_socket_file("hid#vid_7d3e&pid_4e9d#0003");
    EXPECT_EQ(enumerate_hid({"vid_7d3e"}, 2), (std::vector<std::string>{hid_a, hid_b}));
    EXPECT_TRUE(enumerate_hid({"vid_7d3e"}, 0).empty());
}

// R5_VDEV_DIR names the bus directory. When it does not exist, both lists come back empty instead
// of failing.
TEST_F(BusDiscovery, MissingDirectoryListsNothing) {
    setenv("R5_VDEV_DIR", (dir_ + "/absent").c_str(), 1);
    EXPECT_TRUE(enumerate_hid({"vid_7d3e"}, 32).empty());
    EXPECT_TRUE(enumerate_disks("r5", 32).empty());
}

// Each call scans the directory again, so adding or unlinking a socket shows up on the next call.
TEST_F(BusDiscovery, SeesPlugAndUnplug) {
    EXPECT_TRUE(enumerate_hid({"vid_7d3e"}, 32).empty());
    make_socket_file(hid_a);
    EXPECT_EQ(enumerate_hid({"vid_7d3e"}, 32).size(), 1u);
    ASSERT_EQ(unlink(path_of(hid_a).c_str()), 0);
    EXPECT_TRUE(enumerate_hid({"vid_7d3e"}, 32).empty());
}

// A device that answers GET_CAPS with the given body.
void serve_caps(int fd, const bytes &answer_body) {
    // GET_CAPS is the single byte 0x03. Any other request is flagged and gets no answer.
    const bytes req = device_recv(fd);
    EXPECT_EQ(req, bytes{0x03});
    if (req == bytes{0x03})
        device_send(fd, message(0x83, answer_body));
}

TEST_F(BusDiscovery, OutputReportLengthFromCaps) {
    struct row {
        bytes caps;
        int expected;
    };
    // The output length is read from the first two body bytes, low byte first: 65,0 gives 65, and
    // 0x45,0x04 gives 0x0445 = 1093. A 3-byte or 7-byte body gives -2.
    const row rows[] = {
        {{65, 0, 65, 0, 0, 0}, 65},    {{0x45, 0x04, 0x45, 0x04, 0, 0}, 1093},
        {{0, 0, 0, 0, 0, 0}, 0},       {{65, 0, 65}, -2},  // short answer
        {{65, 0, 65, 0, 0, 0, 9}, -2},                     // over-long answer
    };
    for (const row &r : rows) {
        {
            // The device lives in its own block, so its socket closes before the unlink and the
            // next row can bind the same name.
            scripted_device dev(dir_, hid_a, [&](int fd, int) { serve_caps(fd, r.caps); });
            EXPECT_EQ(platform::hid_output_report_length(hid_a), r.expected)
                << testing::PrintToString(r.caps);
        }
        unlink(path_of(hid_a).c_str());
    }
}

TEST_F(BusDiscovery, OutputReportLengthFailures) {
    // -1 means the path leads to no socket; "../" paths and the empty path get the same answer. A
    // device that reads the request and closes without answering gives -2.
    EXPECT_EQ(platform::hid_output_report_length(hid_a), -1);  // no such socket
    EXPECT_EQ(platform::hid_output_report_length("../" + hid_a), -1);
    EXPECT_EQ(platform::hid_output_report_length(""), -1);

    scripted_device dev(dir_, hid_a, [](int fd, int) { device_recv(fd); });  // closes unanswered
    EXPECT_EQ(platform::hid_output_report_length(hid_a), -2);
}

TEST_F(BusDiscovery, OpenFailsForMissingOrMalformedPaths) {
    struct row {
        std::string path;
        int error;
    };
    // The bus directory is empty, so open_hid and open_scsi fail each path with ENOENT. Tails that
    // name /dev nodes or climb with ".." open nothing.
    const row rows[] = {
        // No back end knows any of these paths: none is opened, whatever
        // node its tail names.
        {hid_a, ENOENT},
        {"", ENOENT},
        {"..", ENOENT},
        {"hid#vid_7d3e&pid_4e9d#/dev/../etc/passwd", ENOENT},
        {"hid#vid_7d3e&pid_4e9d#/dev/sda", ENOENT},
        {"usbstor#disk&ven_a&prod_r5&rev_1#/dev/hidraw0", ENOENT},
        {"usbstor#disk&ven_a&prod_r5&rev_1#/dev/sd", ENOENT},
        {"hid#vid_7d3e&pid_4e9d#/dev/hidraw", ENOENT},
        {"hid#vid_7d3e&pid_4e9d#/dev/hidrawa", ENOENT},
        {"usbstor#disk&ven_a&prod_r5&rev_1#/dev/sda1", ENOENT},  // a partition, not a disk
    };
    for (const row &r : rows) {
        int error = 0;
        EXPECT_EQ(platform::open_hid(r.path, &error), nullptr) << r.path;
        EXPECT_EQ(error, r.error) << r.path;
        error = 0;
        EXPECT_EQ(platform::open_scsi(r.path, &error), nullptr) << r.path;
        EXPECT_EQ(error, r.error) << r.path;
    }
}

TEST_F(BusDiscovery, DeepBusDirectoryStillConnects) {
    // A bus directory whose socket paths do not fit a socket address.
    std::string deep = dir_;
    // The loop deepens the path past 120 characters, beyond Linux's 108-byte sun_path.
    while (deep.size() < 120) {
        deep += "/deeper-directory-level";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    // The open descriptor makes /proc/self/fd/N a short alias of the deep directory, short enough
    // for the device to bind through.
    const int deep_fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deep_fd, 0);
    setenv("R5_VDEV_DIR", deep.c_str(), 1);
    {
        // The device binds through a short alias of the directory.
        scripted_device dev("/proc/self/fd/" + std::to_string(deep_fd), hid_a, [](int fd, int) {
            serve_caps(fd, {0x45, 0x04, 0, 0, 0, 0});
        });
        // Discovery and GET_CAPS are given only the long R5_VDEV_DIR, yet both still reach the
        // socket.
        EXPECT_EQ(enumerate_hid({"vid_7d3e"}, 32), (std::vector<std::string>{hid_a}));
        EXPECT_EQ(platform::hid_output_report_length(hid_a), 1093);
    }
    close(deep_fd);
    unlink((deep + "/" + hid_a).c_str());
    // Cleanup removes each level from the deepest up, stopping at dir_.
    while (deep != dir_) {
        rmdir(deep.c_str());
        deep.erase(deep.rfind('/'));
    }
}

TEST_F(BusDiscovery, DeviceThatStopsAcceptingDoesNotHoldTheCallerForever) {
    // A listener with the shortest queue that never accepts: once its queue
    // is full, opening gives up with ETIMEDOUT.
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf limits the copy to sun_path; path_of(hid_a) sits in the short test directory, so it
    // fits.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_of(hid_a).c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A backlog of 0 gives the shortest queue the kernel allows for this never-accepting listener.
    ASSERT_EQ(listen(listener, 0), 0);

    std::vector<std::unique_ptr<platform::hid_port>> queued;
    int error = 0;
    // Each successful open waits unaccepted in the queue and is kept in queued, so it keeps its
    // place. Fewer than four opens succeed, and the first failure reports ETIMEDOUT.
    for (int i = 0; i < 4; ++i) {
        auto port = platform::open_hid(hid_a, &error);
        if (!port)
            break;
        queued.push_back(std::move(port));
    }
    EXPECT_LT(queued.size(), 4u);
    EXPECT_EQ(error, ETIMEDOUT);
    close(listener);
}

}  // namespace
}  // namespace r5::test
