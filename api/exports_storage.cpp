// The storage areas: secure storage (through the token's file encryption or
// raw for the administrator) and user storage.
#include "api/app_extension.h"
#include "api/quibex_api.h"
#include "api/session_key.h"
#include "api/storage_files.h"
#include "api/token_entry.h"
#include "api/token_list.h"

using namespace r5;
using namespace r5::api;

namespace {

enum class area { user, secure, secure_raw };

const char *file_of(area a) { return a == area::user ? user_storage_file : safe_storage_file; }

// The size of the area's file; the status is stored.
status_t area_size(token_entry *entry, area a, uint32_t *size) {
    FileAttribute attr{};
    status_t st = gm_get_file_info(entry->application, file_of(a), &attr);
    set_last_error(st);
    if (st == SAR_OK)
        *size = attr.FileSize;
    return st;
}

// The room between offset and the end of the area's file; an offset past
// the end is refused.
status_t room_from(token_entry *entry, area a, uint32_t offset, uint32_t *room) {
    uint32_t size = 0;
    status_t st = area_size(entry, a, &size);
    if (st != SAR_OK)
        return st;
    if (offset > size)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    *room = size - offset;
    return SAR_OK;
}

// In the plugin host only the administrator's extension may use the raw
// secure area.
status_t check_caller(token_entry *entry, area a) {
#ifdef R5_HOST_BUILD
    if (a == area::secure_raw)
        return require_extension_is_admin(entry);
#else
    (void)entry;
    (void)a;
#endif
    return SAR_OK;
}

status_t read_bytes(token_entry *entry, area a, uint32_t offset, uint32_t length, uint8_t *out,
                    uint32_t *got) {
    *got = length;
    if (a != area::secure)
        return gm_read_file(entry->application, file_of(a), offset, length, out, got);
    scoped_key key;
    status_t st = open_secure_storage_key(entry->application, key);
    if (st != SAR_OK)
        return st;
    return gm_crypt_read_file(key.get(), offset, length, out, got);
}

status_t write_bytes(token_entry *entry, area a, uint32_t offset, const uint8_t *data, uint32_t length) {
    if (a != area::secure)
        return gm_write_file(entry->application, file_of(a), offset, data, length);
    scoped_key key;
    status_t st = open_secure_storage_key(entry->application, key);
    if (st != SAR_OK)
        return st;
    return gm_crypt_write_file(key.get(), offset, data, length);
}

uint32_t read_area(void *handle, area a, uint32_t offset, unsigned char *data, uint32_t *length) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (length == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint32_t remaining = 0;
    status_t st = room_from(entry, a, offset, &remaining);
    if (st != SAR_OK)
        return st;
    if (data == nullptr) {
        *length = remaining;
        return SAR_OK;
    }
    uint32_t wanted = *length < remaining ? *length : remaining;
    st = check_caller(entry, a);
    if (st != SAR_OK)
        return st;
    uint32_t got = 0;
    st = read_bytes(entry, a, offset, wanted, data, &got);
    set_last_error(st);
    if (st == SAR_OK)
        *length = got <= wanted ? got : wanted;
    return st;
}

// User and secure storage: the data must fit between the offset and the end
// of the file, so nothing is written when it does not. The administrator's
// raw write is cut at the end of the file instead.
uint32_t write_area(void *handle, area a, uint32_t offset, const unsigned char *data, uint32_t length) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (data == nullptr && length != 0)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint32_t room = 0;
    status_t st = room_from(entry, a, offset, &room);
    if (st != SAR_OK)
        return st;
    if (length > room) {
        if (a != area::secure_raw)
            return R5_FAIL(SAR_BUFFER_TOO_SMALL);
        length = room;
    }
    st = check_caller(entry, a);
    if (st != SAR_OK)
        return st;
    st = write_bytes(entry, a, offset, data, length);
    set_last_error(st);
    return st;
}

}  // namespace

extern "C" {

uint32_t QuibexReadSecureStorage(void *handle, uint32_t offset, unsigned char *data, uint32_t *length) {
    return read_area(handle, area::secure, offset, data, length);
}

uint32_t QuibexWriteSecureStorage(void *handle, uint32_t offset, const unsigned char *data, uint32_t length) {
    return write_area(handle, area::secure, offset, data, length);
}

uint32_t QuibexReadSecureStorageByAdmin(void *handle, uint32_t offset, unsigned char *data,
                                        uint32_t *length) {
    return read_area(handle, area::secure_raw, offset, data, length);
}

uint32_t QuibexWriteSecureStorageByAdmin(void *handle, uint32_t offset, const unsigned char *data,
                                         uint32_t length) {
    return write_area(handle, area::secure_raw, offset, data, length);
}

uint32_t QuibexReadUserStorage(void *handle, uint32_t offset, unsigned char *data, uint32_t *length) {
    return read_area(handle, area::user, offset, data, length);
}

uint32_t QuibexWriteUserStorage(void *handle, uint32_t offset, const unsigned char *data, uint32_t length) {
    return write_area(handle, area::user, offset, data, length);
}

}  // extern "C"
