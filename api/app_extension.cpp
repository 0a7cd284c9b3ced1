/*
 * Checks, in the plugin host, whether the token's application extended value allows an operation.
 * Both checks read the value through read_extension, which stores the read status and returns it
 * on failure. A value that fails a check goes through refuse, which stores and returns
 * SAR_EXT_NOT_ALLOWED.
 */
#include "api/app_extension.h"

#include "api/token_list.h"

namespace r5::api {

#ifdef R5_HOST_BUILD

namespace {

constexpr uint32_t extension_none = 0;
constexpr uint32_t extension_off = 255;
constexpr uint32_t extension_admin = 1;

status_t read_extension(token_entry *entry, uint32_t *value) {
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    // The four byte outputs are read and then ignored; only value decides the checks.
    status_t st = gm_get_app_extended_info(entry->application, &b0, &b1, &b2, &b3, value);
    set_last_error(st);
    return st;
}

status_t refuse() {
    set_last_error(SAR_EXT_NOT_ALLOWED);
    return R5_FAIL(SAR_EXT_NOT_ALLOWED);
}

}  // namespace

status_t require_extension_allows_crypto(token_entry *entry) {
    uint32_t value = 0;
    status_t st = read_extension(entry, &value);
    if (st != SAR_OK)
        return st;
    if (value == extension_none || value == extension_off)
        return refuse();
    return SAR_OK;
}

status_t require_extension_is_admin(token_entry *entry) {
    uint32_t value = 0;
    status_t st = read_extension(entry, &value);
    if (st != SAR_OK)
        return st;
    // Any value but extension_admin is refused here, including values the crypto check accepts.
    return value == extension_admin ? SAR_OK : refuse();
}

#endif

}  // namespace r5::api
