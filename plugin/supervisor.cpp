/*
 * Keeps the plain and TLS listeners running on a thread of its own until a stop is requested. Each
 * pass starts a listener only when its slot is empty or its thread has finished, and pauses after
 * each start. Every wait returns early on a stop; the TLS listener is then stopped before the
 * plain one.
 */
#include "plugin/supervisor.h"

#include "plugin/port_text.h"

namespace r5::plugin {

supervisor::supervisor(std::string port_text, listener_starter starter, stop_signal &stop,
                       supervisor_schedule schedule)
    : plain_(plain_port_text(port_text)), secure_(secure_port_text(plain_)), starter_(std::move(starter)),
      stop_(stop), schedule_(schedule) {}

supervisor::~supervisor() { join(); }

void supervisor::start() {
    thread_ = std::thread([this] { run(); });
}

void supervisor::join() {
    if (thread_.joinable())
        thread_.join();
}

void supervisor::run() {
    std::unique_ptr<listener_handle> plain;
    std::unique_ptr<listener_handle> tls;
    // Returns true only when a listener was actually started, so the pause that follows is taken
    // only after a real start.
    auto restart = [this](std::unique_ptr<listener_handle> &slot, int flag, const std::string &port) {
        if (slot && !slot->finished())
            return false;
        if (slot)
            slot->stop();  // its thread has ended: collect it
        slot = starter_(flag, port);
        return true;
    };

    for (;;) {
        if (stop_.requested())
            break;
        if (restart(plain, 0, plain_) && stop_.wait_for(schedule_.after_plain))
            break;
        if (stop_.requested())
            break;
        if (restart(tls, 1, secure_) && stop_.wait_for(schedule_.after_tls))
            break;
        if (stop_.wait_for(schedule_.between_passes))
            break;
    }
    if (tls)
        tls->stop();
    if (plain)
        plain->stop();
}

}  // namespace r5::plugin
