// The token's digest, random and cipher exports.
#include "api/app_extension.h"
#include "api/quibex_api.h"
#include "api/session_key.h"
#include "api/token_entry.h"
#include "api/token_list.h"

using namespace r5;
using namespace r5::api;

namespace {

// SHA-1 of data followed by "R5_Seed", computed by the token.
status_t digest_with_seed(token_entry *entry, const uint8_t *data, uint32_t length, uint8_t *digest,
                          uint32_t *digest_len) {
    // A SAR_OK init that leaves the context null still counts as a failure, so update, final and
    // close are never called with a null context.
    gm_sc_digest *dg = nullptr;
    status_t st = gm_digest_init_after_info(entry->device, &dg);
    if (st != SAR_OK)
        return st;
    if (dg == nullptr)
        return R5_FAIL(SAR_FAIL);
    // A zero length skips the data update, so data may be null then; the file update and final
    // still run.
    if (length != 0)
        st = gm_digest_update(dg, data, length);
    if (st == SAR_OK)
        st = gm_digest_file_update(dg, entry->application);
    if (st == SAR_OK)
        st = gm_digest_final(dg, digest, digest_len);
    // The context is closed on every path past the null check. The first failing step's status is
    // returned, and the steps after it are skipped.
    gm_close_handle(gm_as_handle(dg));
    return st;
}

// The token a crypto export names, once its input (in, length bytes) and
// its output length pointer have been checked and, in the plugin host, the
// calling extension has been found allowed to use the token's crypto.
status_t crypto_entry(void *handle, const void *in, uint32_t length, const uint32_t *out_len,
                      token_entry **entry) {
    *entry = lookup(handle);
    // The handle is checked first, then the parameters, then the extension, so a refused extension
    // is reported only for calls that are otherwise well formed.
    if (*entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if ((in == nullptr && length != 0) || out_len == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
#ifdef R5_HOST_BUILD
    // The extension check stores its own status, and that status becomes the result here.
    return require_extension_allows_crypto(*entry);
#else
    return SAR_OK;
#endif
}

enum class direction { encrypt, decrypt };

// Imports the key of method from "R5_KEY", runs one whole message through it
// and closes it again.
status_t run_cipher(token_entry *entry, direction dir, uint32_t method, uint32_t padding, const uint8_t *in,
                    uint32_t length, uint8_t *out, uint32_t *out_len) {
    // A method the mapping does not know gives 0 and is refused before any key is imported.
    uint32_t alg = gm_map_algorithm(method);
    if (alg == 0)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    scoped_key key;
    status_t st = key.import_from_file(entry->application, alg);
    if (st != SAR_OK)
        return st;
    // out_len carries the caller's capacity into gm_encrypt or gm_decrypt and carries the produced
    // length back; crypto_entry has already refused a null out_len.
    if (dir == direction::encrypt) {
        st = key.encrypt_init(padding);
        if (st == SAR_OK)
            st = gm_encrypt(key.get(), in, length, out, out_len);
    } else {
        st = key.decrypt_init(padding);
        if (st == SAR_OK)
            st = gm_decrypt(key.get(), in, length, out, out_len);
    }
    return st;
}

uint32_t cipher_export(direction dir, void *handle, uint32_t method, uint32_t padding,
                       const unsigned char *in, uint32_t length, unsigned char *out, uint32_t *out_len) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = nullptr;
    status_t st = crypto_entry(handle, in, length, out_len, &entry);
    if (st != SAR_OK)
        return st;
    // Unlike the digest export, the cipher's status is returned without being stored as last
    // error.
    return run_cipher(entry, dir, method, padding, in, length, out, out_len);
}

}  // namespace

extern "C" {

uint32_t QuibexSHA1WithSeed(void *handle, const unsigned char *data, uint32_t length, unsigned char *digest,
                            uint32_t *digestLength) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = nullptr;
    // digestLength is checked as the output length pointer, so a null digestLength is refused
    // before the token is used.
    status_t st = crypto_entry(handle, data, length, digestLength, &entry);
    if (st != SAR_OK)
        return st;
    st = digest_with_seed(entry, data, length, digest, digestLength);
    set_last_error(st);
    return st;
}

// Skips crypto_entry, so no extension check applies and the result is not stored. An unopened
// device gives SAR_NOT_OPENED, and a zero length succeeds without touching out or the device.
uint32_t QuibexGenRandom(void *handle, uint32_t length, unsigned char *out) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (entry->device == nullptr)
        return R5_FAIL(SAR_NOT_OPENED);
    if (length == 0)
        return SAR_OK;
    if (out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    return gm_gen_random(entry->device, out, length);
}

uint32_t QuibexEncrypt(void *handle, uint32_t method, uint32_t paddingType, const unsigned char *in,
                       uint32_t inLength, unsigned char *out, uint32_t *outLength) {
    // Encrypt and decrypt share every check and every key step; only the direction differs.
    return cipher_export(direction::encrypt, handle, method, paddingType, in, inLength, out, outLength);
}

uint32_t QuibexDecrypt(void *handle, uint32_t method, uint32_t paddingType, const unsigned char *in,
                       uint32_t inLength, unsigned char *out, uint32_t *outLength) {
    return cipher_export(direction::decrypt, handle, method, paddingType, in, inLength, out, outLength);
}

}  // extern "C"
