// Test support: a private bus directory per test and scripted devices that
// serve one socket in it from a thread of the test.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace r5::test {

using bytes = std::vector<uint8_t>;

// Makes a fresh directory and points $R5_VDEV_DIR at it for the test.
class bus_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path_of(const std::string &name) const { return dir_ + "/" + name; }
    // A socket file nobody listens on, for discovery tests.
    void make_socket_file(const std::string &name);
    void make_plain_file(const std::string &name);

    std::string dir_;
};

// Serves the socket dir/name: accepts up to `connections` connections in
// turn and runs script(fd, index) on each, then closes it.
class scripted_device {
public:
    using script = std::function<void(int fd, int index)>;
    scripted_device(const std::string &dir, const std::string &name, script s, int connections = 1);
    ~scripted_device();
    scripted_device(const scripted_device &) = delete;
    scripted_device &operator=(const scripted_device &) = delete;

private:
    platform::unique_fd listen_fd_;
    std::thread thread_;
};

// Device side of the wire: one message in (empty on time-out or close),
// one message out.
bytes device_recv(int fd, int timeout_ms = 5000);
void device_send(int fd, const bytes &msg);

// A one-shot signal between the test and a device script. Waits give up
// after ten seconds, so a failed test ends instead of hanging.
class gate {
public:
    void open();
    void wait() const;

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    std::once_flag once_;
};

// A message of type t followed by body.
bytes message(uint8_t t, const bytes &body);

}  // namespace r5::test
