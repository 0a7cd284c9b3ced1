// The token's presence on the virtual device bus: one SOCK_SEQPACKET
// listening socket per interface, named as the bus says, and a thread per
// connection that feeds its link and sends the link's answers. Unplugging
// removes the sockets and closes every open connection.
#pragma once

#include "link_faults.h"
#include "token.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace r5::vtoken {

enum class interface_kind { hid, hid_whole, hid_feature, disk };

class bus {
public:
    bus(std::string dir, std::string serial, std::vector<interface_kind> kinds, token& t,
        link_faults& faults);
    ~bus();

    // Creates the sockets; false with a message when one cannot be made.
    bool plug(std::string& error);
    // Removes the sockets and closes every connection; the token loses its
    // volatile state, as a token pulled out of its port loses power.
    void unplug();
    bool plugged();

    // Listening descriptors to poll, and the generation they belong to
    // (a plug or unplug makes a new one).
    std::vector<int> listeners(unsigned& generation);
    // Accepts a connection on a ready listener of that generation.
    void accept_on(int fd, unsigned generation);

    // Closes every connection and waits (bounded) for their threads; false
    // when some are still running.
    bool shut_down();

    static std::string socket_name(interface_kind kind, const std::string& serial);

    // Open connections beyond this are closed at once: each holds a thread.
    static constexpr size_t max_connections = 64;

private:
    struct listener {
        interface_kind kind;
        int fd;
        std::string path;
    };

    void serve(int fd, interface_kind kind, unsigned long id);

    std::string dir_;
    std::string serial_;
    std::vector<interface_kind> kinds_;
    token& token_;
    link_faults& faults_;

    std::mutex mu_;
    std::condition_variable idle_;
    std::vector<listener> listeners_;
    unsigned generation_ = 0;
    std::map<unsigned long, int> connections_;
    unsigned long next_id_ = 1;
    size_t threads_ = 0;
};

// Binds a Unix socket of the given type at path and listens. An existing
// file there is replaced only when no process answers on it. Returns the
// descriptor or -1 with a message.
int listen_unix(const std::string& path, int type, std::string& error);

} // namespace r5::vtoken
