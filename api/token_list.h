// The API's process-wide state, offered to the plugin host, which links the
// middleware directly and resolves handles by token UID.
//
// All functions take the API's in-process lock themselves; the handle
// returned is the address of a token_entry and is valid while that entry is
// in the token list.
#pragma once

#include <cstdint>

#include "command/status.h"

namespace r5::api {

// The value QuibexGetLastError returns.
status_t last_error();
void set_last_error(status_t status);

// The handle of the listed token with this uid, or null.
void *find_entry(const char *uid);
// True while handle is the address of a listed token_entry.
bool entry_valid(void *handle);
// Opens the entry's device and application, as QuibexOpen's first two steps
// do, and stores their status as the last error. 0 on success. An entry
// whose device and application are both open already is used as it is (its
// PIN login stays), and 0 is stored.
status_t open_entry(void *handle);
// Closes the entry's application and device where set (QuibexClose without
// the handle check); 0.
status_t close_entry(void *handle);
// True when the entry has an open device / an open application.
bool entry_has_device(void *handle);
bool entry_has_application(void *handle);

}  // namespace r5::api
