// The process-wide token list, the last stored status and the entry helpers
// offered to the plugin host.
#include "api/token_list.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <new>

#include "api/token_entry.h"

namespace r5::api {

namespace {

std::atomic<status_t> stored_status{0};

}  // namespace

status_t last_error() { return stored_status.load(); }

void set_last_error(status_t status) { stored_status.store(status); }

std::recursive_mutex &api_mutex() {
    // Never destroyed: exports may still run while the process exits.
    static auto *mutex = new std::recursive_mutex;
    return *mutex;
}

std::vector<token_entry *> &token_list() {
    // Never destroyed, so the entries stay reachable until the process ends.
    static auto *list = new std::vector<token_entry *>;
    return *list;
}

void retire_entry(token_entry *entry) {
    // Released entries are kept for a while before their memory is freed,
    // so that a new entry does not at once take the address of one that a
    // caller may still hold as a handle.
    static auto *retired = new std::deque<token_entry *>;
    release_handles(entry);
    *entry = token_entry{};
    try {
        retired->push_back(entry);
    } catch (const std::bad_alloc &) {
        delete entry;
        return;
    }
    if (retired->size() > retired_entries_kept) {
        delete retired->front();
        retired->pop_front();
    }
}

token_entry *lookup(void *handle) {
    if (handle == nullptr)
        return nullptr;
    for (token_entry *entry : token_list())
        if (entry == handle)
            return entry;
    return nullptr;
}

token_entry *lookup_uid(const char *uid) {
    if (uid == nullptr)
        return nullptr;
    size_t len = strnlen(uid, uid_field_size);
    if (len > uid_max_length)
        return nullptr;
    for (token_entry *entry : token_list())
        if (std::strncmp(entry->uid, uid, uid_field_size) == 0)
            return entry;
    return nullptr;
}

void release_handles(token_entry *entry) {
    if (entry->application != nullptr)
        gm_close_application(entry->application);
    if (entry->device != nullptr)
        gm_close_device(entry->device);
    entry->application = nullptr;
    entry->device = nullptr;
}

void *find_entry(const char *uid) {
    api_guard guard(api_mutex());
    return lookup_uid(uid);
}

bool entry_valid(void *handle) {
    api_guard guard(api_mutex());
    return lookup(handle) != nullptr;
}

status_t open_device_and_application(token_entry *entry) {
    // A second opening replaces the first; its handles are released so
    // that none is left behind in the command layer's lists.
    release_handles(entry);
    device_handle *dev = nullptr;
    status_t st = gm_open_device(entry->uid, &dev);
    if (st == SAR_NO_TOKEN)
        st = SAR_DEVICE_REMOVED;  // no token attached at all
    if (st != SAR_OK || dev == nullptr) {
        if (st == SAR_OK)
            st = SAR_FAIL;
        set_last_error(st);
        return st;
    }
    entry->device = dev;
    application_handle *app = nullptr;
    st = gm_open_application(dev, &app);
    if (st == SAR_OK && app == nullptr)
        st = SAR_FAIL;
    if (st == SAR_OK)
        entry->application = app;
    set_last_error(st);
    return st;
}

status_t open_entry(void *handle) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (entry->device != nullptr && entry->application != nullptr) {
        // Already open: reopening would end the PIN login of the opening.
        set_last_error(SAR_OK);
        return SAR_OK;
    }
    return open_device_and_application(entry);
}

status_t close_entry(void *handle) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry != nullptr)
        release_handles(entry);
    return SAR_OK;
}

bool entry_has_device(void *handle) {
    api_guard guard(api_mutex());
    token_entry *entry = lookup(handle);
    return entry != nullptr && entry->device != nullptr;
}

bool entry_has_application(void *handle) {
    api_guard guard(api_mutex());
    token_entry *entry = lookup(handle);
    return entry != nullptr && entry->application != nullptr;
}

}  // namespace r5::api
