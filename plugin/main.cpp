// R5Plugind32: the local web service through which web pages use the token.
//
// Usage: R5Plugind32 [PORT-TEXT], or R5Plugind32 --help | -h | --version.
// The port text (at most 15 characters, default "51111") is where plain
// HTTP is served; HTTPS is served on its port plus 10. One copy runs per
// port text: a second one exits at once with code 0. SIGTERM and SIGINT end
// the program with code 0; a listener that cannot serve ends it with code 1.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "plugin/instance_lock.h"
#include "plugin/listener.h"
#include "plugin/port_text.h"
#include "plugin/program_info.h"
#include "plugin/stop_signal.h"
#include "plugin/supervisor.h"
#include "plugin/zone_settings.h"
#include "r5_version.h"

namespace {

using namespace r5::plugin;

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);  // wakes the signal thread at shutdown
    return set;
}

// Idle or hostile clients must not run the process out of descriptors
// before the listeners' own limits apply: take what the system allows.
void raise_descriptor_limit() {
    constexpr rlim_t wanted = 65536;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= wanted)
        return;
    rl.rlim_cur = rl.rlim_max < wanted ? rl.rlim_max : wanted;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

void wait_for_signals() {
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGTERM || sig == SIGINT)
            process_stop().request(0);
        return;
    }
}

constexpr char usage_text[] = "usage: R5Plugind32 [PORT-TEXT]\n"
                              "       R5Plugind32 --help | --version\n"
                              "Lets web pages use the R5 token: JSON requests posted to /R5_Client and\n"
                              "/R5_Admin, over HTTP on PORT-TEXT (default 51111) and HTTPS on that port\n"
                              "plus 10. A bare port listens on 127.0.0.1 only. One copy runs per port\n"
                              "text. SIGTERM or SIGINT stops it. See R5Plugind32(8).\n";

}  // namespace

int main(int argc, char **argv) {
    if (answered_info_request(argc, argv, usage_text, R5_VERSION_TEXT))
        return 0;
    command_line_result cmd = port_text_from_arguments(argc, argv);
    if (!cmd.ok) {
        std::fprintf(stderr, "R5Plugind32: %s\nusage: R5Plugind32 [PORT-TEXT]\n", cmd.error.c_str());
        return 1;
    }

    write_zone_settings(platform_zone_store());

    instance_lock lock;
    switch (lock.acquire(instance_name(cmd.port_text))) {
    case lock_result::acquired: break;
    case lock_result::already_running: return 0;
    case lock_result::failed:
        std::fprintf(stderr, "R5Plugind32: cannot claim the instance name for \"%s\"\n",
                     cmd.port_text.c_str());
        return 1;
    }

    raise_descriptor_limit();

    // Signals are taken by one thread; every other thread blocks them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread signals(wait_for_signals);

    int code;
    {
        supervisor sup(
            cmd.port_text,
            [](int flag, const std::string &port) { return start_listener(flag, port, process_stop()); },
            process_stop());
        sup.start();
        code = process_stop().wait();
        sup.join();
    }

    pthread_kill(signals.native_handle(), SIGUSR1);
    signals.join();
    return code;
}
