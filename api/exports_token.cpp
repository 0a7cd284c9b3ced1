// Listing, opening and closing tokens, and the PIN exports.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/quibex_api.h"
#include "api/token_entry.h"
#include "api/token_list.h"

using namespace r5;
using namespace r5::api;

namespace {

constexpr char version_text[] = "1.0.0.0";
// gm_find_devices is given this many bytes for its NUL-separated names, and a larger reported size
// is clamped to it.
constexpr uint32_t name_list_capacity = 256;
constexpr uint8_t led_normal = 0;
constexpr uint8_t led_locked = 2;
#ifdef R5_HOST_BUILD
// In the host, this password type opens the token without verifying any PIN.
constexpr uint32_t host_open_no_pin = 255;
#endif

// Splits the NUL-separated name list of gm_find_devices. Names too long for
// a uid field are left out, so every listed uid is terminated in its field.
std::vector<std::string> split_names(const char *list, size_t size) {
    // For example, "A\0BB\0\0" with size 8 gives "A" and "BB" and stops at the empty name, while
    // "A\0BC" with size 4 gives only "A".
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < size && list[pos] != '\0') {
        size_t len = strnlen(list + pos, size - pos);
        if (len == size - pos)
            break;  // unterminated tail: not a name
        // A name that is too long is skipped but still stepped over, so later names are still
        // read.
        if (len <= uid_max_length)
            names.emplace_back(list + pos, len);
        pos += len + 1;
    }
    return names;
}

bool listed(const std::vector<std::string> &names, const char *uid) {
    for (const std::string &name : names)
        if (name == uid)
            return true;
    return false;
}

bool known(const std::vector<token_entry *> &list, const std::string &name) {
    for (const token_entry *entry : list)
        if (name == entry->uid)
            return true;
    return false;
}

// Brings the list in line with names. Everything that may fail to allocate
// is done before the list is touched, so a failure leaves it as it was.
void update_list(const std::vector<std::string> &names) {
    std::vector<token_entry *> &list = token_list();
    std::vector<std::unique_ptr<token_entry>> added;
    for (const std::string &name : names) {
        if (known(list, name))
            continue;
        // A name repeated in names produces only one new entry.
        bool repeated = false;
        for (const auto &entry : added)
            repeated = repeated || name == entry->uid;
        if (repeated)
            continue;
        auto entry = std::make_unique<token_entry>();
        std::memcpy(entry->uid, name.data(), name.size());
        entry->uid[name.size()] = '\0';
        added.push_back(std::move(entry));
    }
    std::vector<token_entry *> kept, gone;
    // Both vectors are reserved up front, so the push_backs below cannot throw. Once entries are
    // released from added, nothing can fail and leak them.
    kept.reserve(list.size() + added.size());
    gone.reserve(list.size());

    // Entries still named keep their pointer, so handles already given out for them stay valid.
    // Entries no longer named are collected for retirement.
    for (token_entry *entry : list)
        (listed(names, entry->uid) ? kept : gone).push_back(entry);
    for (auto &entry : added)
        kept.push_back(entry.release());
    list.swap(kept);
    // retire_entry runs only after the new list is installed.
    for (token_entry *entry : gone)
        retire_entry(entry);
}

uint8_t led_mode_for(status_t verify_status) {
    // The LED shows locked only for SAR_PIN_LOCKED; success and every other failure show normal.
    return verify_status == SAR_PIN_LOCKED ? led_locked : led_normal;
}

}  // namespace

extern "C" {

uint32_t QuibexGetVersion(char *version) {
    if (version == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Copies the text with its NUL, eight bytes, so version must hold that many.
    std::memcpy(version, version_text, sizeof version_text);
    return SAR_OK;
}

uint32_t QuibexGetLastError(void) { return last_error(); }

uint32_t QuibexFindDevice(uint32_t *count) {
    // The count pointer is checked before the lock is taken.
    if (count == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    char names[name_list_capacity] = {};
    uint32_t size = name_list_capacity;
    status_t st = gm_find_devices(&size, names);
    if (st == SAR_OK) {
        // Clamping keeps split_names from reading past names.
        if (size > name_list_capacity)
            size = name_list_capacity;
        try {
            update_list(split_names(names, size));
        } catch (const std::bad_alloc &) {
            st = SAR_FAIL;  // the list is left as it was
        }
    }
    *count = static_cast<uint32_t>(token_list().size());
    // *count was set from the list either way, so after a failure it reports the list as it was
    // left.
    return st;
}

uint32_t QuibexGetUID(int32_t index, char *uid) {
    if (index < 1 || uid == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Takes api_guard directly instead of export_lock, with no held check.
    api_guard guard(api_mutex());
    const std::vector<token_entry *> &list = token_list();
    if (static_cast<size_t>(index) > list.size())
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    // index is 1-based: index 1 reads list[0].
    const token_entry *entry = list[static_cast<size_t>(index) - 1];
    // Copies the uid and its NUL; split_names kept only names of at most uid_max_length.
    std::memcpy(uid, entry->uid, strnlen(entry->uid, uid_max_length) + 1);
    return SAR_OK;
}

uint32_t QuibexOpen(const char *uid, const char *password, uint32_t passwordType, void **handle) {
    if (uid == nullptr || handle == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
#ifndef R5_HOST_BUILD
    // Outside the host, a password is required unless the token is opened without a PIN.
    if (password == nullptr && passwordType != QUIBEX_OPEN_WITHOUT_PIN)
        return R5_FAIL(SAR_INVALIDPARAMERR);
#endif
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup_uid(uid);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    status_t st = open_device_and_application(entry);
    if (st != SAR_OK)
        return st;
#ifdef R5_HOST_BUILD
    // The host keeps the handle even when the PIN step fails below.
    *handle = entry;
    // In the host, a null password opens without a PIN even when the type asks for one.
    if (passwordType == host_open_no_pin || password == nullptr)
        return SAR_OK;
#endif
    // Without a PIN, the application is marked instead of verified.
    if (passwordType == QUIBEX_OPEN_WITHOUT_PIN) {
        st = gm_mark_application(entry->application);
    } else {
        st = gm_verify_pin(entry->application, passwordType, password, &entry->retry_slot);
        gm_led_control(entry->device, led_mode_for(st));
    }
    set_last_error(st);
    if (st != SAR_OK) {
        // On failure the handles are released, and outside the host *handle is never written.
        release_handles(entry);
        return st;
    }
    *handle = entry;
    return SAR_OK;
}

uint32_t QuibexClose(void *handle) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    release_handles(entry);
    return SAR_OK;
}

uint32_t QuibexChangePwd(void *handle, uint32_t passwordType, const char *oldPin, const char *newPin) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (oldPin == nullptr || newPin == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // The old PIN is verified first, and the LED shows the outcome. A failed verify returns before
    // any change is tried.
    status_t st = gm_verify_pin(entry->application, passwordType, oldPin, &entry->retry_slot);
    gm_led_control(entry->device, led_mode_for(st));
    if (st != SAR_OK) {
        set_last_error(st);
        return st;
    }
    uint32_t retries = 0;
    st = gm_change_pin(entry->application, passwordType, oldPin, newPin, &retries);
    set_last_error(st);
    return st;
}

uint32_t QuibexUnlockPwd(void *handle, const char *adminPin, const char *newUserPin) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (adminPin == nullptr || newUserPin == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Without an opened application, SAR_NOT_OPENED is stored and returned.
    status_t st = SAR_NOT_OPENED;
    if (entry->application != nullptr) {
        uint32_t retries = 0;
        st = gm_unblock_pin(entry->application, adminPin, newUserPin, &retries);
    }
    set_last_error(st);
    return st;
}

uint32_t QuibexPwdRetryCount(void *handle, uint32_t passwordType, uint32_t *retries) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (retries == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    status_t st = SAR_NOT_OPENED;
    if (entry->application != nullptr) {
        uint32_t max_retries = 0, remaining = 0, default_pin = 0;
        st = gm_get_pin_info(entry->application, passwordType, &max_retries, &remaining, &default_pin);
        // *retries is written only on success; the maximum and default-PIN outputs are ignored.
        if (st == SAR_OK)
            *retries = remaining;
    }
    set_last_error(st);
    return st;
}

}  // extern "C"
