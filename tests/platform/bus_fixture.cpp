// Private bus directories and scripted devices for the platform tests.
#include "bus_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace r5::test {

namespace {

// Makes a SOCK_SEQPACKET socket, which keeps message boundaries so each send arrives as one recv,
// and binds it at path. Failures are recorded with EXPECT rather than ASSERT, so the descriptor is
// returned even if invalid. The path must be shorter than sun_path; the zeroed sockaddr_un keeps
// the last byte as the terminator.
platform::unique_fd bind_socket(const std::string &path) {
    platform::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    return fd;
}

}  // namespace

// mkdtemp replaces the XXXXXX in place, so tmpl holds the new directory's name. Overwriting
// R5_VDEV_DIR gives every test its own directory.
void bus_test::SetUp() {
    char tmpl[] = "/tmp/r5pt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("R5_VDEV_DIR", dir_.c_str(), 1);
}

// Unlinks each entry except . and .. before removing the directory, because rmdir only removes an
// empty one.
void bus_test::TearDown() {
    if (DIR *d = opendir(dir_.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink(path_of(e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir_.c_str());
    unsetenv("R5_VDEV_DIR");
}

// The socket file stays when its descriptor is closed.
void bus_test::make_socket_file(const std::string &name) { bind_socket(path_of(name)); }

// The descriptor closes on return and leaves an empty regular file behind.
void bus_test::make_plain_file(const std::string &name) {
    const platform::unique_fd fd(open(path_of(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
}

// Binds and listens before the thread starts, so the test can connect as soon as the constructor
// returns. The thread copies the raw listening descriptor; the destructor joins it before
// listen_fd_ is destroyed.
scripted_device::scripted_device(const std::string &dir, const std::string &name, script s, int connections) {
    listen_fd_ = bind_socket(dir + "/" + name);
    EXPECT_EQ(listen(listen_fd_.get(), 8), 0);
    thread_ = std::thread([fd = listen_fd_.get(), s, connections] {
        for (int i = 0; i < connections; ++i) {
            pollfd p{fd, POLLIN, 0};
            // Waits up to ten seconds for each connection; on time-out or error the thread ends,
            // and later indices are never served.
            if (poll(&p, 1, 10000) != 1)
                return;  // the test never connected
            // conn closes after the script returns, so the host sees the device hang up after each
            // connection.
            const platform::unique_fd conn(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn)
                return;
            s(conn.get(), i);
        }
    });
}

// The thread ends before the listening socket it polls is closed.
scripted_device::~scripted_device() { thread_.join(); }

// Returns empty on time-out, poll error, peer close (n == 0) or recv error, so callers cannot tell
// these cases apart.
bytes device_recv(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    // 1 << 17 is 131072 bytes, room for each message these tests send in one recv.
    bytes buf(1 << 17);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0)
        return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
void device_send(int fd, const bytes &msg) {
    EXPECT_EQ(send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()))
        << strerror(errno);
}

void gate::open() {
    // call_once lets open run more than once; a second set_value on the promise would throw.
    std::call_once(once_, [this] { promise_.set_value(); });
}

void gate::wait() const {
    // A time-out is only recorded as a failure, and the caller carries on.
    EXPECT_EQ(future_.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "gate never opened";
}

// For example, message(0x81, {1, 2}) gives {0x81, 1, 2}.
bytes message(uint8_t t, const bytes &body) {
    bytes m(1 + body.size());
    m[0] = t;
    std::copy(body.begin(), body.end(), m.begin() + 1);
    return m;
}

}  // namespace r5::test
