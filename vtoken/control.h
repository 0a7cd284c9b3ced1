// The control socket's commands: one text line in, one answer out ("ok", a
// value, or "error: ..."). The transcript dump answers one line per
// recorded command followed by a line "end".
#pragma once

#include "bus.h"
#include "link_faults.h"
#include "token.h"

#include <string>

namespace r5::vtoken {

struct control_target {
    bus &devices;
    link_faults &faults;
    token &tok;
};

// Runs one command line (without its line end) and returns the answer
// (without the final line end).
std::string run_control(const std::string &line, control_target &target);

// Serves one control connection until the peer closes it.
void serve_control(int fd, control_target &target);

}  // namespace r5::vtoken
