// The password-reset exchange: the user's request, the administrator's
// reading of it and answer, and the reset on the user's token.
#include <cstring>

#include "api/quibex_api.h"
#include "api/reset_codec.h"
#include "api/session_key.h"
#include "api/token_entry.h"
#include "api/token_list.h"
#include "command/secret_bytes.h"

using namespace r5;
using namespace r5::api;

namespace {

// Encrypts data on the token under key, with the given padding type and
// output capacity; out holds reset_work_size bytes.
status_t token_encrypt(scoped_key &key, uint32_t padding, const uint8_t *data, uint32_t length,
                       uint32_t capacity, uint8_t *out, uint32_t *out_len) {
    // The init runs before *out_len is set, so a failed init leaves *out_len untouched. Otherwise
    // capacity bounds what gm_encrypt may write, and *out_len returns the produced length.
    status_t st = key.encrypt_init(padding);
    if (st != SAR_OK)
        return st;
    *out_len = capacity;
    return gm_encrypt(key.get(), data, length, out, out_len);
}

// Step 1-4 of the request: R and N from the token, the record, and the
// record encrypted under the secure storage key. Each status is stored.
status_t build_inner_request(token_entry *entry, const char *user_info, uint32_t capacity, uint8_t r[16],
                             uint8_t *inner, uint32_t *inner_len) {
    // R comes from the device's random generator; a device that is not open gives SAR_NOT_OPENED.
    status_t st =
        entry->device == nullptr ? SAR_NOT_OPENED : gm_gen_random(entry->device, r, reset_random_size);
    set_last_error(st);
    if (st != SAR_OK)
        return st;
    uint8_t n[16] = {};
    st = gm_get_challenge16(entry->application, n);
    set_last_error(st);
    if (st != SAR_OK)
        return st;
    char stamp[reset_field_size] = {};
    format_time_stamp(stamp);
    uint8_t record[reset_record_size];
    st = build_reset_record(r, n, entry->uid, user_info, stamp, record);
    if (st != SAR_OK)
        return st;
    scoped_key key;
    st = key.import_from_file(entry->application, secure_storage_algorithm);
    if (st == SAR_OK) {
        // The caller's capacity is clamped because inner holds only reset_work_size bytes. For
        // example, a caller capacity of 4096 becomes reset_work_size.
        uint32_t cap = capacity < reset_work_size ? capacity : reset_work_size;
        // The inner layer uses padding type 1; the outer layer in the request export uses 0.
        st = token_encrypt(key, 1, record, reset_record_size, cap, inner, inner_len);
    }
    set_last_error(st);
    return st;
}

// True when the uid field of a record is a terminated text equal to uid.
bool record_names(const uint8_t *record, const char *uid) {
    const char *field = reinterpret_cast<const char *>(record + reset_uid_offset);
    size_t len = strnlen(field, reset_field_size);
    // The field must have a NUL within reset_field_size bytes. A field "ab\0…" matches uid "ab"
    // but not "abc", and a field without a terminator never matches.
    return len < reset_field_size && std::strlen(uid) == len && std::memcmp(field, uid, len) == 0;
}

}  // namespace

extern "C" {

uint32_t QuibexGenResetPwdRequest(void *handle, const char *userInfo, unsigned char *request,
                                  uint32_t *length) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (userInfo == nullptr || request == nullptr || length == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // The record has room for a uid of 31 characters.
    if (strnlen(entry->uid, reset_field_size) > reset_text_max)
        return R5_FAIL(SAR_INVALIDPARAMERR);

    // The request is R in the clear followed by the outer ciphertext: the inner ciphertext
    // encrypted again under a key that make_request_key derives from R.
    uint8_t r[16] = {};
    uint8_t inner[reset_work_size] = {};
    uint32_t inner_len = 0;
    status_t st = build_inner_request(entry, userInfo, *length, r, inner, &inner_len);
    if (st != SAR_OK)
        return st;

    uint8_t request_key[tdes_key_size];
    const scoped_wipe wipe_request_key(&request_key, sizeof request_key);
    make_request_key(r, request_key);
    uint8_t outer[reset_work_size] = {};
    uint32_t outer_len = 0;
    scoped_key key;
    // The derived key is imported through the device, not the application.
    st = key.import(entry->device, request_key);
    if (st == SAR_OK)
        st = token_encrypt(key, 0, inner, inner_len, reset_work_size, outer, &outer_len);
    set_last_error(st);
    if (st != SAR_OK)
        return st;
    // An outer length beyond the local buffer could not be copied, so it fails before the size
    // check.
    if (outer_len > reset_work_size)
        return R5_FAIL(SAR_FAIL);
    // A small buffer is told the exact size needed, R plus outer; for example, outer_len 48 needs
    // 48 + reset_random_size. All token work has already run, so a second call builds a fresh
    // request with a new R and N.
    if (*length < outer_len + reset_random_size) {
        *length = outer_len + reset_random_size;
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    }
    std::memcpy(request, r, reset_random_size);
    std::memcpy(request + reset_random_size, outer, outer_len);
    *length = outer_len + reset_random_size;
    return SAR_OK;
}

uint32_t QuibexGetRequestInfo(const unsigned char *mainKey, const unsigned char *request,
                              uint32_t requestLength, char *userInfo, char *timeStamp, char *uid) {
    // Takes no handle or lock: opening the request uses mainKey only.
    if (mainKey == nullptr || request == nullptr || userInfo == nullptr || timeStamp == nullptr ||
        uid == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint8_t record[reset_work_size];
    status_t st = open_request(mainKey, request, requestLength, record);
    if (st != SAR_OK)
        return st;
    copy_record_text(record, reset_info_offset, userInfo);
    copy_record_text(record, reset_time_offset, timeStamp);
    copy_record_text(record, reset_uid_offset, uid);
    return SAR_OK;
}

uint32_t QuibexGenResetpwdResponse(const unsigned char *mainKey, const unsigned char *request,
                                   uint32_t requestLength, const char *adminPin, const char *newUserPin,
                                   unsigned char *response, uint32_t *length) {
    if (mainKey == nullptr || request == nullptr || adminPin == nullptr || newUserPin == nullptr ||
        response == nullptr || length == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint8_t record[reset_work_size];
    status_t st = open_request(mainKey, request, requestLength, record);
    if (st != SAR_OK)
        return st;
    uint8_t block[pin_block_size];
    const scoped_wipe wipe_block(&block, sizeof block);
    // The PIN block is built from the record past its first 16 bytes, before any random bytes are
    // drawn, so a rejected PIN pair fails early.
    st = make_pin_block(adminPin, newUserPin, record + 16, block);
    if (st != SAR_OK)
        return st;
    uint8_t r_prime[16];
    // r_prime comes from the host's random source, since this export uses no token.
    st = system_random(r_prime, sizeof r_prime);
    if (st != SAR_OK)
        return st;
    // Unlike the request export, a small buffer here does not report the size needed; *length is
    // left as given.
    if (*length < reset_response_size)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    uint8_t sealed[reset_response_size];
    seal_response(mainKey, r_prime, record, block, sealed);
    std::memcpy(response, sealed, sizeof sealed);
    *length = reset_response_size;
    return SAR_OK;
}

uint32_t QuibexResetPassword(void *handle, const unsigned char *response, uint32_t length) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (response == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint8_t inner[reset_work_size] = {};
    size_t inner_len = 0;
    // unwrap_response removes the outer layer on the host. The inner part is then decrypted by the
    // token under its secure storage key.
    status_t st = unwrap_response(response, length, inner, &inner_len);
    if (st != SAR_OK)
        return st;

    uint8_t plain[reset_work_size] = {};
    const scoped_wipe wipe_plain(&plain, sizeof plain);
    uint32_t plain_len = reset_work_size;
    {
        // The key is closed before the token is asked to unblock.
        scoped_key key;
        st = key.import_from_file(entry->application, secure_storage_algorithm);
        if (st == SAR_OK)
            st = key.decrypt_init(1);
        if (st == SAR_OK)
            st = gm_decrypt(key.get(), inner, static_cast<uint32_t>(inner_len), plain, &plain_len);
    }
    set_last_error(st);
    if (st != SAR_OK)
        return st;

    // The plaintext must be long enough, begin with the same reset_random_size bytes as the
    // response, and name this token's uid. Any failure gives SAR_INVALIDPARAMERR and is not
    // stored.
    if (plain_len < reset_plain_response_size || std::memcmp(plain, response, reset_random_size) != 0 ||
        !record_names(plain, entry->uid))
        return R5_FAIL(SAR_INVALIDPARAMERR);

    uint32_t retries = 0;
    // The PIN block at pin_block_offset goes to the token; the retry count is ignored.
    st = gm_remote_unblock_pin(entry->application, plain + pin_block_offset, &retries);
    set_last_error(st);
    return st;
}

}  // extern "C"
