// The supervisor: starts the plain and the TLS listener and starts again a
// listener whose thread has ended, on a fixed schedule, until a stop is
// requested; then stops both listeners.
//
// Each pass: if the plain listener is missing or ended, start it on the
// port text and wait 2 s; if the TLS listener is missing or ended, start it
// on the secure port text (always derived from the same port text) and wait
// 1 s; then wait 60 s. Waits end at once when a stop is requested.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "plugin/stop_signal.h"

namespace r5::plugin {

// A running listener as the supervisor sees it.
class listener_handle {
public:
    virtual ~listener_handle() = default;
    // True once the listener's thread has ended.
    virtual bool finished() const = 0;
    // Ends the listener and waits for its thread.
    virtual void stop() = 0;
};

// Starts a listener (tls_flag 0 plain, 1 TLS) on a port text; null when no
// thread could be started (tried again on the next pass).
using listener_starter =
    std::function<std::unique_ptr<listener_handle>(int tls_flag, const std::string &port_text)>;

struct supervisor_schedule {
    std::chrono::milliseconds after_plain{2000};
    std::chrono::milliseconds after_tls{1000};
    std::chrono::milliseconds between_passes{60000};
};

class supervisor {
public:
    // port_text is the command's port text; the supervisor applies its own
    // default to one of 3 characters or fewer.
    supervisor(std::string port_text, listener_starter starter, stop_signal &stop,
               supervisor_schedule schedule = supervisor_schedule());
    ~supervisor();
    supervisor(const supervisor &) = delete;
    supervisor &operator=(const supervisor &) = delete;

    void start();
    // Waits for the supervisor thread, which ends after a stop request.
    void join();

private:
    void run();

    std::string plain_;
    std::string secure_;
    listener_starter starter_;
    stop_signal &stop_;
    supervisor_schedule schedule_;
    std::thread thread_;
};

}  // namespace r5::plugin
