// Test support: an I/O service played by the test. A SOCK_SEQPACKET listener
// on its own thread that records every request and answers it through a
// script function (an empty answer closes the connection unanswered).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace r5::test {

using message = std::vector<uint8_t>;

class scripted_service {
public:
    using script = std::function<message(const message &request)>;

    // Listens on path at once; answers from the serving thread.
    scripted_service(const std::string &path, script answer, int backlog = 16);
    ~scripted_service();
    scripted_service(const scripted_service &) = delete;
    scripted_service &operator=(const scripted_service &) = delete;

    // Every request received so far, in order.
    std::vector<message> requests();
    size_t connections() const { return connections_.load(); }

    // Stops accepting until resume(): connections wait in the backlog.
    void pause();
    void resume();

private:
    void serve();

    std::string path_;
    script answer_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> paused_{false};
    std::atomic<size_t> connections_{0};
    std::mutex mutex_;
    std::vector<message> requests_;
    std::thread thread_;
};

// A zeroed reply of the request's size with the magic, the operation code
// and result written.
message reply_for(const message &request, uint32_t result);

// Little-endian field helpers for building and reading messages in tests.
void put32(message &m, size_t off, uint32_t v);
uint32_t get32(const message &m, size_t off);

}  // namespace r5::test
