// Test support: runs r5iosvr (path from $R5IOSVR) as a child process on a
// socket and bus of the test's own, and speaks raw messages to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace r5::test {

class iosvr_process {
public:
    // Starts the service and waits until its socket accepts connections;
    // throws std::runtime_error when it does not come up.
    iosvr_process(const std::string &socket_path, const std::string &bus_dir);
    ~iosvr_process();
    iosvr_process(const iosvr_process &) = delete;
    iosvr_process &operator=(const iosvr_process &) = delete;

    // SIGTERM and wait; the exit status as waitpid gives it.
    int stop();
    const std::string &socket_path() const { return socket_; }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

// Runs r5iosvr with args to completion (killed after timeout_ms); returns
// its exit code, or -1 when it was killed or did not end.
int run_iosvr(const std::vector<std::string> &args, int timeout_ms);

enum class exchange_status { reply, closed, failed };

// One raw exchange: connect to path, send msg as one packet, wait up to
// timeout_ms for one reply packet (stored in reply).
exchange_status raw_exchange(const std::string &path, const std::vector<uint8_t> &msg,
                             std::vector<uint8_t> &reply, int timeout_ms = 10000);

// A connected SOCK_SEQPACKET socket to path, or -1.
int connect_seqpacket(const std::string &path);

}  // namespace r5::test
