// r5vtoken: a virtual token on the virtual device bus.
//
// Loads (or personalises and writes) its state file, shows its interfaces
// as sockets on the bus, serves the control socket, and runs until SIGTERM
// or SIGINT, when it removes its sockets and exits 0.
#include "bus.h"
#include "control.h"
#include "options.h"
#include "state_file.h"
#include "token.h"
#include "r5_version.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

using namespace r5::vtoken;

namespace {

using r5::platform::unique_fd;

// Control connections, each served by its own thread, which owns its
// descriptor.
class control_connections {
public:
    // The descriptor is registered and counted under the lock before the thread exists, so
    // stop_all always sees it. The thread owns the descriptor. If thread creation throws, the
    // bookkeeping is undone, and the descriptor closes with the discarded lambda that owns it.
    void start(unique_fd conn, control_target &target) {
        std::lock_guard<std::mutex> lock(mu_);
        const int fd = conn.get();
        fds_.insert(fd);
        ++running_;
        try {
            std::thread([this, c = std::move(conn), &target]() mutable {
                serve_control(c.get(), target);
                std::lock_guard<std::mutex> l(mu_);
                // The entry is erased before reset because after reset c.get() no longer returns
                // the descriptor number that was registered.
                fds_.erase(c.get());
                c.reset();
                --running_;
                idle_.notify_all();
            }).detach();
        } catch (...) {
            fds_.erase(fd);
            --running_;
        }
    }

    // Shutting down each socket makes blocked reads in serve_control return, so the threads can
    // finish. wait_for releases the lock while waiting, so exiting threads can take it. The result
    // is false when threads are still running after 10 seconds.
    bool stop_all() {
        std::unique_lock<std::mutex> lock(mu_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        return idle_.wait_for(lock, std::chrono::seconds(10), [this] { return running_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable idle_;
    std::set<int> fds_;
    size_t running_ = 0;
};

// Turns each load outcome into go or refuse. A loaded file is refused only when --serial was given
// and differs from the stored serial. A missing file is personalised and written at once, so the
// next start loads the same token.
bool load_or_personalise(const options &o, token_state &st) {
    std::string why;
    switch (load_state(o.state_file, st, why)) {
    case load_result::ok:
        if (o.serial_given && st.serial != o.person.serial) {
            std::fprintf(stderr,
                         "r5vtoken: the state file %s belongs to the token \"%s\", not \"%s\"; "
                         "it is left untouched\n",
                         o.state_file.c_str(), st.serial.c_str(), o.person.serial.c_str());
            return false;
        }
        return true;
    case load_result::missing:
        st = personalise(o.person);
        if (!save_state(o.state_file, st)) {
            std::fprintf(stderr, "r5vtoken: cannot write the state file %s\n", o.state_file.c_str());
            return false;
        }
        return true;
    case load_result::not_ours:
        std::fprintf(stderr,
                     "r5vtoken: refusing %s: it is not a state file of r5vtoken (%s); "
                     "it is left untouched\n",
                     o.state_file.c_str(), why.c_str());
        return false;
    case load_result::unreadable:
        std::fprintf(stderr, "r5vtoken: cannot read the state file %s: %s\n", o.state_file.c_str(),
                     why.c_str());
        return false;
    }
    return false;
}

int run(const options &o) {
    token_state st;
    if (!load_or_personalise(o, st))
        return 2;
    // The serial is copied here because st is moved into the token below.
    std::string serial = st.serial;

    // These signals are blocked before any thread starts, so every thread inherits the mask.
    // SIGTERM and SIGINT then arrive only through the signalfd. Blocking SIGPIPE makes writes to
    // closed sockets fail with EPIPE instead of ending the process.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // inherited by every thread
    sigset_t stop_mask;
    sigemptyset(&stop_mask);
    sigaddset(&stop_mask, SIGTERM);
    sigaddset(&stop_mask, SIGINT);
    unique_fd sig_fd(signalfd(-1, &stop_mask, SFD_CLOEXEC));
    if (!sig_fd) {
        std::perror("r5vtoken: signalfd");
        return 1;
    }

    token tok(std::move(st), o.state_file);
    link_faults faults(o.report_interval_us);
    bus devices(o.bus_dir, serial, o.interfaces, tok, faults);
    control_target target{devices, faults, tok};
    control_connections controls;

    std::string error;
    if (!devices.plug(error)) {
        std::fprintf(stderr, "r5vtoken: %s\n", error.c_str());
        return 1;
    }
    unique_fd control_fd;
    if (!o.control_path.empty()) {
        control_fd = listen_unix(o.control_path, SOCK_STREAM, error);
        if (!control_fd) {
            std::fprintf(stderr, "r5vtoken: %s\n", error.c_str());
            devices.shut_down();
            return 1;
        }
    }

    // The listener list and its generation are fetched again on every pass. The 100 ms poll
    // timeout guarantees a new pass at least that often, even with no traffic.
    for (;;) {
        unsigned generation = 0;
        std::vector<int> lfds = devices.listeners(generation);
        std::vector<pollfd> pfds;
        pfds.push_back({sig_fd.get(), POLLIN, 0});
        if (control_fd)
            pfds.push_back({control_fd.get(), POLLIN, 0});
        size_t first_listener = pfds.size();
        for (int fd : lfds)
            pfds.push_back({fd, POLLIN, 0});
        int r = poll(pfds.data(), pfds.size(), 100);
        // EINTR is retried. Any other poll error leaves the loop and takes the same shutdown path
        // as a signal.
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        // The signal descriptor is checked first, so a pending stop wins over new connections in
        // the same wake-up.
        if (pfds[0].revents & POLLIN)
            break;  // SIGTERM or SIGINT
        if (control_fd && (pfds[1].revents & POLLIN)) {
            unique_fd c(accept4(control_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (c)
                controls.start(std::move(c), target);
        }
        for (size_t i = first_listener; i < pfds.size(); ++i)
            if (pfds[i].revents & POLLIN)
                devices.accept_on(pfds[i].fd, generation);
    }

    // Shutdown order: the bus is shut down first, then the control socket is closed and its path
    // unlinked so no new control connections arrive, and then the control threads are stopped.
    // idle is true only if both stops finished in time.
    bool idle = devices.shut_down();
    if (control_fd) {
        control_fd.reset();
        unlink(o.control_path.c_str());
    }
    idle = controls.stop_all() && idle;
    sig_fd.reset();
    // Destructors are skipped because a detached control thread still holds references to target
    // and, through it, to tok, faults and devices, which live on this stack.
    if (!idle) {
        std::fflush(stderr);
        _exit(0);  // a connection thread did not end: leave without running destructors
    }
    return 0;
}

}  // namespace

// Exit codes: 2 for a bad command line or a refused state file; 1 for signalfd, bus or control
// socket failures; 0 for help, version or a clean stop.
int main(int argc, char **argv) {
    options o;
    std::string error;
    if (!parse_options(argc, argv, o, error)) {
        std::fprintf(stderr, "r5vtoken: %s\n%s", error.c_str(), usage_text());
        return 2;
    }
    if (o.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("r5vtoken %s\n", R5_VERSION_TEXT);
        return 0;
    }
    return run(o);
}
