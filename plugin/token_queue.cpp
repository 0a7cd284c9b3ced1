/*
 * Runs posted jobs one at a time on a single worker thread. post appends a job under the mutex and
 * wakes the worker, which takes jobs from the front in order and runs each one outside the lock.
 */
#include "plugin/token_queue.h"

namespace r5::plugin {

token_queue::token_queue() : thread_([this] { run(); }) {}

token_queue::~token_queue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pending jobs are dropped, so only a job already running finishes before join returns.
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

bool token_queue::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void token_queue::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

token_queue &process_token_queue() {
    static token_queue queue;
    return queue;
}

}  // namespace r5::plugin
