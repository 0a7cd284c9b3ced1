// The token list: one token_entry per token listed by the last
// QuibexFindDevice, in the order the tokens were first listed.
//
// The list is guarded by one in-process lock that every export holds for its
// whole length (api_guard); the lock is recursive so the plugin host can nest
// calls. The cross-process command lock of the command layer is taken inside
// it, never the other way round (export_lock takes both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "command/gm_ops.h"
#include "command/status.h"

namespace r5::api {

// Longest uid kept, in bytes, without the terminating NUL. Longer names are
// not listed, so every uid fits its field with its NUL.
constexpr size_t uid_field_size = 64;
constexpr size_t uid_max_length = uid_field_size - 1;

struct token_entry {
    char uid[uid_field_size] = {};
    device_handle *device = nullptr;
    application_handle *application = nullptr;
    uint32_t retry_slot = 0;
};

std::recursive_mutex &api_mutex();
using api_guard = std::lock_guard<std::recursive_mutex>;

// Held by every export that reaches a token, for its whole length: the
// list's lock, then the cross-process command lock. An export made of
// several commands thus runs them with no command of another process
// between its first and its last (a digest, a cipher message, the pieces
// of a write, a PIN change and its checks); the command layer's own
// operations take the command lock again inside, which its owner may.
// When the command lock cannot be made or taken, held() is false and the
// export returns status_lock_failed without touching the token.
class export_lock {
public:
    export_lock() : list_(api_mutex()) {}
    export_lock(const export_lock &) = delete;
    export_lock &operator=(const export_lock &) = delete;

    bool held() const { return token_.held(); }

private:
    api_guard list_;
    command_lock token_;
};

// The list itself; callers hold api_mutex().
std::vector<token_entry *> &token_list();

// The entry whose address is handle, or null (search by identity).
token_entry *lookup(void *handle);
// The entry whose uid equals uid (compared within the field), or null.
token_entry *lookup_uid(const char *uid);

// How many released entries are held back before their memory is reused.
constexpr size_t retired_entries_kept = 256;

// Closes the entry's handles and retires it; it is no longer in the list
// (the caller removes it) and its address is not handed out again soon.
void retire_entry(token_entry *entry);

// Closes the entry's application and device where set and clears both.
void release_handles(token_entry *entry);

// Opens the entry's device and application (releasing any earlier opening
// first) and stores the status. A device open that finds no token attached
// at all is reported as 0x0A000023. On an application failure the device
// stays open in the entry.
status_t open_device_and_application(token_entry *entry);

}  // namespace r5::api
