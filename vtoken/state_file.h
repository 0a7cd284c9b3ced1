// The state file: the token's durable state as text, one field a line,
// closed by a SHA-256 check line. It is replaced atomically (new file,
// flushed, renamed over the old one, directory flushed).
#pragma once

#include "token_state.h"

#include <string>

namespace r5::vtoken {

enum class load_result { ok, missing, not_ours, unreadable };

// Reads the state file. not_ours: the file exists but is not a state file
// of this program (wrong heading, damaged or altered contents).
load_result load_state(const std::string &path, token_state &out, std::string &why);

// Writes the state atomically; false (with errno kept) on failure.
bool save_state(const std::string &path, const token_state &st);

// The text form (exposed for the round-trip check).
std::string serialise_state(const token_state &st);
bool parse_state(const std::string &text, token_state &out, std::string &why);

}  // namespace r5::vtoken
