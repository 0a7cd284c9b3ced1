// Whether this process may not open devices itself and must reach disk-class
// tokens through the I/O service. On Linux: R5_PROTECTED_MODE=1.
#pragma once

namespace r5::platform {

// Returns true when the query could be answered; *answer receives the answer.
bool protected_mode_query(bool *answer);

}  // namespace r5::platform
