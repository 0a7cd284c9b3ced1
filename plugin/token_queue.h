// The one thread on which the web service runs requests that may reach a
// token, one after the other, so that the listeners' own threads never wait
// for a token: they go on answering everything else meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace r5::plugin {

class token_queue {
public:
    token_queue();
    // Runs no further job; waits for the one running.
    ~token_queue();
    token_queue(const token_queue &) = delete;
    token_queue &operator=(const token_queue &) = delete;

    // Queues a job; jobs run in the order given. A job must not throw.
    // False (and the job dropped) once the queue is stopping.
    bool post(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's queue, made on first use.
token_queue &process_token_queue();

}  // namespace r5::plugin
