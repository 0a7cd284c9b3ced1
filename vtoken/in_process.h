// A virtual token inside the process: the token's logic, state and links
// (the r5vtoken_core library) shown as interfaces of an in-process back end
// (platform/inproc_backend.h) instead of sockets on a bus. The device layer
// finds, chooses and drives it exactly as it does a token on the bus; tests
// and harnesses that run where no bus exists (or need no process) use it.
//
// Each open of an interface gets a link of its own, as each bus connection
// does. Output reports, feature reads and SCSI requests are handed to the
// link as the bus messages they would be, and its answers are taken back.
//
// Armed reply faults (link_faults) apply as on the bus: dropped, stale,
// corrupt and overlong replies, an unplug in place of a reply; a delay holds
// the reply back for that long,
// so a host that waits less times out, and the late reply is gone by its
// next command (which a host always writes after a flush). The link model
// (report interval) is not applied: nothing travels.
//
// The token's state is kept in a state file when one is named (loaded when
// it exists, else personalised and written), in memory otherwise.
#pragma once

#include "interfaces.h"
#include "link_faults.h"
#include "token.h"
#include "token_state.h"

#include "platform/inproc_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace r5::vtoken {

struct in_process_setup {
    personalisation person = default_personalisation();
    std::vector<interface_kind> interfaces{interface_kind::hid};
    std::string state_file;  // empty: state in memory only
};

class in_process_token {
public:
    // Loads or personalises the token and plugs its interfaces into
    // backend. Throws std::runtime_error when a named state file cannot be
    // read or written, or is not a token's.
    in_process_token(std::shared_ptr<platform::inproc_backend> backend, in_process_setup setup = {});
    // Unplugs.
    ~in_process_token();
    in_process_token(const in_process_token &) = delete;
    in_process_token &operator=(const in_process_token &) = delete;

    // Removes or restores the interfaces; open handles fail once unplugged,
    // and the token loses its volatile state, as a token pulled out does.
    void unplug();
    void plug();

    // The path of the token's interface of that kind (HID kinds share one).
    std::string path(interface_kind kind) const;
    std::vector<std::string> paths() const;

    token &tok() { return *token_; }
    link_faults &faults() { return faults_; }

private:
    std::shared_ptr<platform::inproc_backend> backend_;
    in_process_setup setup_;
    std::string serial_;
    std::unique_ptr<token> token_;
    link_faults faults_{0};
};

}  // namespace r5::vtoken
