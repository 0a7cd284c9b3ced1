/*
 * A one-shot latch guarded by a mutex. request records only the first exit code and wakes all
 * waiters. Both waits use a predicate, so a request made before waiting returns at once and
 * spurious wakeups are ignored.
 */
#include "plugin/stop_signal.h"

namespace r5::plugin {

void stop_signal::request(int exit_code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requested_)
            return;
        requested_ = true;
        exit_code_ = exit_code;
    }
    cv_.notify_all();
}

bool stop_signal::requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

int stop_signal::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return requested_; });
    return exit_code_;
}

bool stop_signal::wait_for(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, time, [this] { return requested_; });
}

stop_signal &process_stop() {
    static stop_signal instance;
    return instance;
}

}  // namespace r5::plugin
