// Where r5tool takes a PIN from: the file given with the PIN's option, else
// the PIN's environment variable, else a prompt on the terminal without
// echo. Never from the command line itself.
//
//   user PIN           --pin-file FILE        R5TOOL_PIN
//   administrator PIN  --admin-pin-file FILE  R5TOOL_ADMIN_PIN
//   new PIN            --new-pin-file FILE    R5TOOL_NEW_PIN   (asked twice)
//
// A PIN file holds the PIN on its first line ("-" reads standard input).
#pragma once

#include "secret.h"

namespace r5tool {

struct invocation;

enum class pin_kind { user, admin, new_pin };

// The option (without "--") and the environment variable of a PIN kind.
const char *pin_option(pin_kind kind);
const char *pin_variable(pin_kind kind);

// Reads the PIN. Fails with exit_usage when none is given and there is no
// terminal to ask on, or when it is empty or the two entries of a new PIN
// differ; with exit_file_error when the file cannot be read.
secret read_pin(const invocation &inv, pin_kind kind);

}  // namespace r5tool
