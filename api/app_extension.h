// Plugin host only: operations that the token's application extended value
// must allow before they run.
#pragma once

#include "api/token_entry.h"

namespace r5::api {

#ifdef R5_HOST_BUILD
// Reads the application extended value (its read status is stored) and
// refuses with 0x0B000033 (stored) when it is 0 or 255. 0 when allowed.
status_t require_extension_allows_crypto(token_entry *entry);
// As above, but only the value 1 allows the operation.
status_t require_extension_is_admin(token_entry *entry);
#endif

}  // namespace r5::api
