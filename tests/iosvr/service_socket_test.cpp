// The I/O service's socket as the client reaches it: no service, a busy
// one, and a service that runs as another user (refused before the request
// is sent, with a logged reason).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "device/device_winrpc.h"
#include "device/rpc_message.h"
#include "platform/log.h"
#include "scripted_service.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

using test::message;
using test::put32;
using test::reply_for;

const char device_path[] = "usbstor#disk&ven_r5&prod_r5&rev_1.00#r5vt0001";

class service_socket : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = dir_.file("iosvr.sock");
        ::setenv("R5_IOSVR_SOCKET", socket_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("R5_IOSVR_SOCKET"); }

    test::temp_dir dir_{"r5iosvr"};
    std::string socket_;
    std::unique_ptr<test::scripted_service> service_;
};

TEST_F(service_socket, AbsentServiceFailsAtOnce) {
    // No socket file at all, then a socket file nobody listens on.
    device_winrpc dev(device_path);
    EXPECT_EQ(winrpc_failed, dev.open());
    winrpc_discover disc;
    std::vector<std::string> out;
    EXPECT_EQ(0u, disc.enumerate("r5", out));
    EXPECT_TRUE(out.empty());

    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ::close(fd);  // the file stays, refusing connections
    EXPECT_EQ(winrpc_failed, dev.open());
}

TEST_F(service_socket, BusyServiceIsWaitedFor) {
    // A backlog of one, already taken by a connection nobody accepts: the
    // next connect is told to try again until the service accepts.
    service_ = std::make_unique<test::scripted_service>(
        socket_,
        [](const message &req) {
            message rep = reply_for(req, 0);
            put32(rep, rpc::off_open_handle, 9);
            return rep;
        },
        0);
    service_->pause();
    int filler = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    std::thread releaser([this, filler] {
        ::usleep(300 * 1000);
        ::close(filler);
        service_->resume();
    });
    device_winrpc dev(device_path);
    EXPECT_EQ(0, dev.open());
    EXPECT_EQ(9u, dev.service_handle());
    releaser.join();
}

// A service that binds its socket as root and then listens as a user no
// account uses: its peer credentials are that user's. It answers every
// request as a service would, so only the client's check can refuse it.
TEST_F(service_socket, ServiceOfAnotherUserIsRefusedBeforeTheRequest) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service as another user";
    int ready[2];
    int asked[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(asked), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        const uid_t stranger = 4000123;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::setresgid(stranger, stranger, stranger) != 0 ||
            ::setresuid(stranger, stranger, stranger) != 0 || ::listen(fd, 8) != 0)
            ::_exit(1);
        if (::write(ready[1], "r", 1) != 1)
            ::_exit(1);
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                ::_exit(0);
            message req(rpc::small_size);
            const ssize_t n = ::recv(c, req.data(), req.size(), 0);
            if (n > 0) {
                if (::write(asked[1], "a", 1) != 1)
                    ::_exit(1);
                message rep = reply_for(req, 0);
                put32(rep, rpc::off_open_handle, 7);
                (void)::send(c, rep.data(), rep.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    ::close(ready[1]);
    ::close(asked[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);

    std::string lines;
    const int level = logging::level();
    logging::set_level(1);
    logging::set_sink([&lines](const std::string &line) { lines += line + "\n"; });
    device_winrpc dev(device_path);
    const int rc = dev.open();
    logging::set_sink(nullptr);
    logging::set_level(level);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(winrpc_failed, rc);
    EXPECT_EQ(rpc::closed_handle, dev.service_handle());
    EXPECT_EQ(::read(asked[0], &got, 1), 0) << "the request reached the service";
    EXPECT_NE(lines.find("I/O service at " + socket_ + " refused: peer process"), std::string::npos) << lines;
    EXPECT_NE(lines.find("runs as uid 4000123"), std::string::npos) << lines;
    ::close(ready[0]);
    ::close(asked[0]);
}

}  // namespace
}  // namespace r5
