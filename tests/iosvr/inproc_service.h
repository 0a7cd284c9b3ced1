// Test support: an I/O service played by the test inside the process. The
// in-process back end hands it every exchange; it records the request and
// answers through a script. As on the service's socket, a reply whose size
// is not the request's (an empty one included) fails the exchange.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/inproc_backend.h"
#include "service_messages.h"

namespace r5::test {

class inproc_service {
public:
    using script = std::function<message(const message &request)>;

    // Carries the exchanges of backend from now on.
    inproc_service(std::shared_ptr<platform::inproc_backend> backend, script answer);
    // Leaves backend without a service.
    ~inproc_service();
    inproc_service(const inproc_service &) = delete;
    inproc_service &operator=(const inproc_service &) = delete;

    // Every request received so far, in order.
    std::vector<message> requests();
    // Exchanges asked for so far.
    size_t connections();

private:
    std::shared_ptr<platform::inproc_backend> backend_;
    script answer_;
    std::mutex mutex_;
    std::vector<message> requests_;
};

}  // namespace r5::test
