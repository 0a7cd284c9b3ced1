// The program's stop request: set once (by a signal or by a listener that
// cannot serve) with the exit code, waited for by the main thread and by
// the supervisor between its passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace r5::plugin {

class stop_signal {
public:
    // The first request wins; later ones keep its exit code.
    void request(int exit_code);
    bool requested() const;
    // Blocks until a stop is requested; returns its exit code.
    int wait();
    // Waits at most the given time; true when a stop is requested.
    bool wait_for(std::chrono::milliseconds time);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool requested_ = false;
    int exit_code_ = 0;
};

// The process's stop request.
stop_signal &process_stop();

}  // namespace r5::plugin
