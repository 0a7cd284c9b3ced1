// The in-process scripted I/O service.
#include "inproc_service.h"

#include <cstring>

namespace r5::test {

inproc_service::inproc_service(std::shared_ptr<platform::inproc_backend> backend, script answer)
    : backend_(std::move(backend)), answer_(std::move(answer)) {
    // The request is copied, recorded under the mutex and passed to the script. The reply
    // overwrites the request in the same buffer, so it is accepted only when it has exactly the
    // request's size.
    backend_->set_io_service([this](uint8_t *msg, size_t size) {
        message req(msg, msg + size);
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(req);
        }
        message rep = answer_(req);
        if (rep.size() != size)
            return platform::service_call_result::failed;
        std::memcpy(msg, rep.data(), size);
        return platform::service_call_result::ok;
    });
}

inproc_service::~inproc_service() { backend_->set_io_service(nullptr); }

std::vector<message> inproc_service::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

// One request is recorded per exchange, so the count of recorded requests is the count of
// exchanges.
size_t inproc_service::connections() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_.size();
}

}  // namespace r5::test
