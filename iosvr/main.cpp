// r5iosvr: the I/O service through which processes that may not open devices
// reach disk-class tokens. Runs until SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "iosvr/options.h"
#include "iosvr/request_handler.h"
#include "iosvr/server.h"
#include "r5_version.h"

namespace {

// Self-pipe for shutdown: the signal handler writes to the write end [1], and the read end [0] is
// handed to serve() as its stop descriptor, so a signal becomes a readable descriptor that poll()
// can wait on.
int stop_pipe[2] = {-1, -1};

// Does only async-signal-safe work: one write(), with errno saved and restored so the interrupted
// code sees its own value. The write end is non-blocking, so a full pipe drops the byte instead of
// blocking the handler; one pending byte is already enough to stop.
extern "C" void on_stop_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool install_stop_handlers() {
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGPIPE is ignored so that a client hanging up while its reply is sent cannot end the
    // service.
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    r5::iosvr::options opts;
    std::string error;
    // Exit status is 2 for a command line that is not understood, 1 for the setup failures below
    // and 0 for --help or --version; --help is checked first, so it wins when both are given.
    if (!r5::iosvr::parse_options(argc, argv, &opts, &error)) {
        std::fprintf(stderr, "r5iosvr: %s\n%s", error.c_str(), r5::iosvr::usage_text);
        return 2;
    }
    if (opts.help) {
        std::fputs(r5::iosvr::usage_text, stdout);
        return 0;
    }
    if (opts.version) {
        std::printf("r5iosvr %s\n", R5_VERSION_TEXT);
        return 0;
    }
    // The platform's disk layer finds the virtual bus through the environment.
    if (!opts.bus_dir.empty() && ::setenv("R5_VDEV_DIR", opts.bus_dir.c_str(), 1) != 0)
        return 1;
    // The handlers are installed before serve() starts, so that a stop signal always reaches the
    // pipe that serve() watches.
    if (!install_stop_handlers()) {
        std::fprintf(stderr, "r5iosvr: cannot install signal handlers\n");
        return 1;
    }
    r5::iosvr::request_handler handler;
    r5::iosvr::server_config config;
    config.socket_path = opts.socket_path;
    return r5::iosvr::serve(config, handler, stop_pipe[0]);
}
