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

#include "platform/unique_fd.h"
#include "seqpacket_listener.h"
#include "service_messages.h"

namespace r5::test {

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
    platform::unique_fd listen_fd_;
    wake_pipe wake_;
    std::atomic<bool> paused_{false};
    std::atomic<size_t> connections_{0};
    std::mutex mutex_;
    std::vector<message> requests_;
    std::thread thread_;
};

}  // namespace r5::test
