// The token's command set seen from the exchange: for each named command,
// whether it may be sent again when its reply was lost on the link.
//
// A command is sent again only when running it twice leaves the token as
// running it once would. Every other command is sent once: when its reply
// is lost, the exchange gives up at once and the operation reports that the
// outcome is unknown (status word 0x8006, status 0x0A000002); the
// operation then ends the token's work in progress (a cipher key is
// destroyed, a digest is started afresh by the next DigestInit) or asks the
// token what happened where it can tell (PIN information), never by
// sending the command again.
#pragma once

#include <cstddef>

#include "command/gm_command.h"

namespace r5 {

enum class resend_rule {
    repeatable,  // a second run changes nothing: the exchange may resend it
    once,        // a second run would change the token again, or be refused
};

struct command_rule {
    const char *name;  // the command's name as its builder sets it
    resend_rule rule;
};

// The rule of the named command; `once` for a name outside the command set.
resend_rule resend_rule_of(const char *name);
inline resend_rule resend_rule_of(const gm_command &cmd) { return resend_rule_of(cmd.name); }

// The whole table (every command of the set, once each).
const command_rule *command_rules(size_t *count);

}  // namespace r5
