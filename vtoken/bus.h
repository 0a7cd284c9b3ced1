// The token's presence on the virtual device bus: one SOCK_SEQPACKET
// listening socket per interface, named as the bus says, and a thread per
// connection that feeds its link and sends the link's answers. Unplugging
// removes the sockets and closes every open connection.
//
// The bus directory is made with mode 700 when it does not exist. An
// existing one is used only when it is a directory that belongs to this
// user (or root) and that neither group nor others may write: anything
// else is refused with a message (not repaired), since sockets planted by
// another user may already be in it. Every socket gets mode 600 before it
// listens, whatever the umask.
//
// The link model (report interval N > 0): each connection's link is an
// interrupt endpoint polled every N microseconds on a fixed clock that
// starts when the connection is accepted. Every message in either direction
// takes the next free tick and is handled (or sent) on that tick's absolute
// time, so a run of reports takes N microseconds each, and the time spent
// handling messages or waking up late is not added report after report.
#pragma once

#include "interfaces.h"
#include "link_faults.h"
#include "token.h"

#include "platform/unique_fd.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace r5::vtoken {

class bus {
public:
    bus(std::string dir, std::string serial, std::vector<interface_kind> kinds, token &t,
        link_faults &faults);
    ~bus();

    // Creates the sockets; false with a message when the directory is
    // refused or a socket cannot be made.
    bool plug(std::string &error);
    // Removes the sockets and closes every connection; the token loses its
    // volatile state, as a token pulled out of its port loses power.
    void unplug();
    bool plugged();

    // Listening descriptors to poll, and the generation they belong to
    // (a plug or unplug makes a new one).
    std::vector<int> listeners(unsigned &generation);
    // Accepts a connection on a ready listener of that generation.
    void accept_on(int fd, unsigned generation);

    // Closes every connection and waits (bounded) for their threads; false
    // when some are still running.
    bool shut_down();

    // Open connections beyond this are closed at once: each holds a thread.
    static constexpr size_t max_connections = 64;

private:
    struct listener {
        interface_kind kind;
        platform::unique_fd fd;
        std::string path;
    };

    void serve(platform::unique_fd fd, interface_kind kind, unsigned long id);

    std::string dir_;
    std::string serial_;
    std::vector<interface_kind> kinds_;
    token &token_;
    link_faults &faults_;

    std::mutex mu_;
    std::condition_variable idle_;
    std::vector<listener> listeners_;
    unsigned generation_ = 0;
    std::map<unsigned long, int> connections_;  // borrowed: each is owned by its thread
    unsigned long next_id_ = 1;
    size_t threads_ = 0;
};

// Makes dir with mode 700, or checks an existing one (see above); false
// with a message when it cannot be used.
bool prepare_bus_dir(const std::string &dir, std::string &error);

// Binds a Unix socket of the given type at path, gives it mode 600 and
// listens. An existing file there is replaced only when no process answers
// on it. An empty descriptor with a message on failure.
platform::unique_fd listen_unix(const std::string &path, int type, std::string &error);

}  // namespace r5::vtoken
