/*
 * Holds one token session key handle and closes it with gm_close_handle before each new import and
 * on destruction; an import keeps the key only when the call succeeds and returns one, and both
 * init methods pass a parameter block that is zero except for its padding type.
 */
#include "api/session_key.h"

namespace r5::api {

namespace {

// Value-initialised, so every field but PaddingType is zero.
BlockCipherParam zero_param(uint32_t padding_type) {
    BlockCipherParam param{};
    param.PaddingType = padding_type;
    return param;
}

}  // namespace

scoped_key::~scoped_key() { reset(); }

void scoped_key::reset() {
    if (key_ != nullptr)
        gm_close_handle(gm_as_handle(key_));
    key_ = nullptr;
}

status_t scoped_key::import_from_file(application_handle *app, uint32_t alg) {
    reset();
    gm_sc_key *key = nullptr;
    status_t st = gm_import_session_key_from_file(app, alg, &key);
    // A success that yields no key becomes SAR_FAIL, so success always leaves a key held.
    if (st == SAR_OK && key == nullptr)
        st = SAR_FAIL;
    if (st == SAR_OK)
        key_ = key;
    return st;
}

status_t scoped_key::import(device_handle *dev, const uint8_t key_bytes[24]) {
    reset();
    gm_sc_key *key = nullptr;
    status_t st = gm_import_session_key(dev, key_bytes, &key);
    if (st == SAR_OK && key == nullptr)
        st = SAR_FAIL;
    if (st == SAR_OK)
        key_ = key;
    return st;
}

status_t scoped_key::encrypt_init(uint32_t padding_type) {
    return gm_encrypt_init(key_, zero_param(padding_type));
}

status_t scoped_key::decrypt_init(uint32_t padding_type) {
    return gm_decrypt_init(key_, zero_param(padding_type));
}

status_t open_secure_storage_key(application_handle *app, scoped_key &key) {
    status_t st = key.import_from_file(app, secure_storage_algorithm);
    if (st != SAR_OK)
        return st;
    return key.encrypt_init(1);
}

}  // namespace r5::api
