// Who the bus trusts: a directory or socket of another user, one that others
// may write, and a device process running as another user are ignored, each
// with a logged reason; without R5_VDEV_DIR no bus is consulted at all.
//
// Another user's files are made by chown to an unused uid, and the other
// user's process by a child that drops to that uid, so these tests need
// root; they are skipped otherwise.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus_fixture.h"
#include "platform/backend_registry.h"
#include "platform/hid_port.h"
#include "platform/log.h"
#include "platform/scsi_port.h"

namespace r5::test {
namespace {

const std::string hid_a = "hid#vid_7d3e&pid_4e9d#0001";
const std::string disk_a = "usbstor#disk&ven_quibex&prod_r5&rev_1.00#0001";
const std::vector<std::string> patterns = {"vid_7d3e&pid_4e9d"};

// A uid no account uses.
constexpr uid_t stranger = 4000123;

// Collects the log lines written while it lives (level 1).
class log_capture {
public:
    log_capture() {
        platform_level_ = logging::level();
        logging::set_level(1);
        logging::set_sink([this](const std::string &line) { lines_ += line + "\n"; });
    }
    ~log_capture() {
        logging::set_sink(nullptr);
        logging::set_level(platform_level_);
    }
    const std::string &text() const { return lines_; }

private:
    int platform_level_;
    std::string lines_;
};

class BusTrust : public bus_test {
protected:
    void SetUp() override {
        bus_test::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to hand files and processes to another user";
    }

    // Answers GET_CAPS on one connection of hid_a.
    static void caps_script(int fd, int) {
        bytes m = device_recv(fd);
        if (!m.empty() && m[0] == 0x03)
            device_send(fd, message(0x83, {0x41, 0, 0x41, 0, 0x41, 0}));
    }

    bool listed() const { return enumerate_hid_now() == std::vector<std::string>{hid_a}; }
    static std::vector<std::string> enumerate_hid_now() { return platform::enumerate_hid(patterns, 32); }
};

TEST_F(BusTrust, TrustedBusListsAndOpens) {
    scripted_device dev(dir_, hid_a, caps_script);
    EXPECT_TRUE(listed());
    EXPECT_EQ(platform::hid_output_report_length(hid_a), 65);
}

TEST_F(BusTrust, DirectoryOfAnotherUserOrWritableByOthersListsNothing) {
    make_socket_file(hid_a);
    make_socket_file(disk_a);
    struct row {
        const char *name;
        uid_t owner;
        mode_t mode;
        const char *reason;
    };
    const row rows[] = {
        {"other_owner", stranger, 0700, "owned by uid 4000123"},
        {"world_writable", 0, 0777, "writable by others"},
        {"sticky_world_writable", 0, 01777, "writable by others"},
        {"group_writable", 0, 0770, "writable by its group"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(chown(dir_.c_str(), r.owner, 0), 0) << strerror(errno);
        ASSERT_EQ(chmod(dir_.c_str(), r.mode), 0) << strerror(errno);
        log_capture log;
        EXPECT_TRUE(enumerate_hid_now().empty());
        EXPECT_TRUE(platform::enumerate_disks("r5", 32).empty());
        int error = 0;
        EXPECT_EQ(platform::open_hid(hid_a, &error), nullptr);
        EXPECT_EQ(error, EACCES);
        EXPECT_NE(log.text().find("bus directory " + dir_ + " refused: "), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(r.reason), std::string::npos) << log.text();
    }
    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(enumerate_hid_now(), std::vector<std::string>{hid_a});  // readable by others is fine
}

TEST_F(BusTrust, SocketOfAnotherUserOrWritableByOthersIsIgnored) {
    struct row {
        const char *name;
        uid_t owner;
        mode_t mode;
        const char *reason;
    };
    const row rows[] = {
        {"other_owner", stranger, 0700, "owned by uid 4000123"},
        {"world_writable", 0, 0777, "writable by others"},
        {"group_writable", 0, 0760, "writable by its group"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_device dev(dir_, hid_a, caps_script);
        ASSERT_EQ(chown(path_of(hid_a).c_str(), r.owner, 0), 0) << strerror(errno);
        ASSERT_EQ(chmod(path_of(hid_a).c_str(), r.mode), 0) << strerror(errno);
        log_capture log;
        EXPECT_TRUE(enumerate_hid_now().empty());
        int error = 0;
        EXPECT_EQ(platform::open_hid(hid_a, &error), nullptr);
        EXPECT_EQ(error, EACCES);
        EXPECT_NE(log.text().find("socket " + hid_a), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(r.reason), std::string::npos) << log.text();
        // Let the device's thread end: the trusted socket below gets the connection.
        ASSERT_EQ(chown(path_of(hid_a).c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(path_of(hid_a).c_str(), 0755), 0);
        EXPECT_EQ(platform::hid_output_report_length(hid_a), 65);
        unlink(path_of(hid_a).c_str());
    }
}

// A device process that binds its socket as root (so the file passes the
// owner check) and then listens as another user: its peer credentials are
// that user's.
class foreign_device {
public:
    foreign_device(const std::string &path) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
                setresgid(stranger, stranger, stranger) != 0 ||
                setresuid(stranger, stranger, stranger) != 0 || listen(fd, 8) != 0)
                _exit(1);
            const char ok = 'r';
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    _exit(0);
                // Answers anything, so a refusal can only come from the host.
                const unsigned char caps[] = {0x83, 0x41, 0, 0x41, 0, 0x41, 0};
                unsigned char buf[2048];
                while (recv(c, buf, sizeof buf, 0) > 0)
                    send(c, caps, sizeof caps, MSG_NOSIGNAL);
                close(c);
            }
        }
        close(ready[1]);
        char got = 0;
        ready_ = pid_ > 0 && read(ready[0], &got, 1) == 1 && got == 'r';
        close(ready[0]);
    }
    ~foreign_device() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(BusTrust, DeviceProcessOfAnotherUserIsRefusedBeforeAnyByteIsSent) {
    foreign_device dev(path_of(hid_a));
    ASSERT_TRUE(dev.ready());
    log_capture log;
    int error = 0;
    EXPECT_EQ(platform::open_hid(hid_a, &error), nullptr);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(platform::hid_output_report_length(hid_a), -1);
    EXPECT_NE(log.text().find("interface " + hid_a + " on bus " + dir_ + " refused: peer process"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("runs as uid 4000123"), std::string::npos) << log.text();
}

using BusVariable = bus_test;

TEST_F(BusVariable, WithoutTheVariableNoBusIsConsulted) {
    scripted_device dev(dir_, hid_a, [](int fd, int) {
        bytes m = device_recv(fd);
        if (!m.empty() && m[0] == 0x03)
            device_send(fd, message(0x83, {0x41, 0, 0x41, 0, 0x41, 0}));
    });
    EXPECT_EQ(platform::enumerate_hid(patterns, 32), std::vector<std::string>{hid_a});
    unsetenv("R5_VDEV_DIR");
    std::vector<std::string> names;
    for (const auto &b : platform::default_backends())
        names.push_back(b->name());
    EXPECT_EQ(names, (std::vector<std::string>{"hidraw", "sg", "iosvr-socket"}));
    EXPECT_TRUE(platform::enumerate_hid(patterns, 32).empty());
    int error = 0;
    EXPECT_EQ(platform::open_hid(hid_a, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    setenv("R5_VDEV_DIR", dir_.c_str(), 1);
    EXPECT_EQ(platform::hid_output_report_length(hid_a), 65);  // the device's one connection
}

}  // namespace
}  // namespace r5::test
