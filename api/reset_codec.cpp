/*
 * Builds and opens the records of the password-reset exchange on the host side. A request is
 * opened in two steps: make_request_key turns the clear R into the outer key, and the main key
 * then opens the inner layer. The result is checked against that R. A response is built from the
 * opened record: make_pin_block wraps the new user PIN, and seal_response adds the main-key layer
 * and then the outer layer keyed from the clear R'. unwrap_response removes only that outer layer.
 */
#include "api/reset_codec.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "command/secret_bytes.h"
#include "crypto/sha1.h"
#include "crypto/sm4.h"
#include "crypto/tdes.h"
#include "platform/system_random.h"

namespace r5::api {

namespace {

constexpr char request_key_tail[] = "40718253";
constexpr size_t pin_field_size = 16;
constexpr size_t sm4_key_size = 16;

}  // namespace

void make_request_key(const uint8_t r[16], uint8_t key[tdes_key_size]) {
    // The 16 bytes of R plus the 8 characters of the fixed tail, without its NUL, make the 24-byte
    // key.
    std::memcpy(key, r, reset_random_size);
    std::memcpy(key + reset_random_size, request_key_tail, 8);
}

void make_response_key(const uint8_t r[16], uint8_t key[tdes_key_size]) {
    std::memcpy(key, r, reset_random_size);
    // R' followed by its own first 8 bytes again: 16 + 8 = 24 bytes.
    std::memcpy(key + reset_random_size, r, 8);
}

status_t build_reset_record(const uint8_t r[16], const uint8_t n[16], const char *uid, const char *user_info,
                            const char *time_stamp, uint8_t record[reset_record_size]) {
    // strnlen stops at 32, so a uid with no NUL in its first 32 bytes measures 32 and is refused.
    // Longer user information and time stamps are cut to 31 without an error.
    size_t uid_len = strnlen(uid, reset_field_size);
    if (uid_len > reset_text_max)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Zeroing first leaves every text field NUL-terminated within its 32 bytes and any unused
    // bytes zero.
    std::memset(record, 0, reset_record_size);
    std::memcpy(record, r, reset_random_size);
    std::memcpy(record + 16, n, reset_random_size);
    std::memcpy(record + reset_uid_offset, uid, uid_len);
    std::memcpy(record + reset_info_offset, user_info, strnlen(user_info, reset_text_max));
    std::memcpy(record + reset_time_offset, time_stamp, strnlen(time_stamp, reset_text_max));
    return SAR_OK;
}

void format_time_stamp(char out[reset_field_size]) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        local = std::tm{};
    char text[80];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    size_t len = strnlen(text, reset_text_max);
    std::memcpy(out, text, len);
    out[len] = '\0';
}

status_t open_request(const uint8_t main_key[tdes_key_size], const uint8_t *request, size_t length,
                      uint8_t out[reset_work_size]) {
    // 144 is the shortest length that can carry a 128-byte record. 272 keeps the 256 enciphered
    // bytes within the inner and out buffers.
    if (length < reset_min_request_length || length > reset_max_length)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint8_t key[tdes_key_size];
    const scoped_wipe wipe_key(&key, sizeof key);
    make_request_key(request, key);
    uint8_t inner[reset_work_size] = {};
    size_t inner_len = 0;
    crypto::tdes_ecb_decrypt(key, request + reset_random_size, length - reset_random_size, inner, &inner_len);
    // Zeroing first leaves every byte past the decrypted length zero.
    std::memset(out, 0, reset_work_size);
    size_t plain_len = 0;
    crypto::tdes_ecb_decrypt(main_key, inner, inner_len, out, &plain_len);
    // The record must begin with the same R that travelled in clear. A request opened with the
    // wrong main key fails here.
    if (std::memcmp(out, request, reset_random_size) != 0)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    return SAR_OK;
}

void copy_record_text(const uint8_t *record, size_t offset, char out[reset_field_size]) {
    const char *text = reinterpret_cast<const char *>(record + offset);
    // len is at most 31, so the NUL always lands inside out.
    size_t len = strnlen(text, reset_text_max);
    std::memcpy(out, text, len);
    out[len] = '\0';
}

status_t make_pin_block(const char *admin_pin, const char *new_pin, const uint8_t n[16],
                        uint8_t block[pin_block_size]) {
    size_t admin_len = strnlen(admin_pin, pin_field_size);
    size_t pin_len = strnlen(new_pin, pin_field_size);
    // Both strnlen calls stop at 16, so a PIN of 16 or more bytes measures 16 and fails either
    // limit.
    if (admin_len > reset_admin_pin_max || pin_len > reset_new_pin_max)
        return R5_FAIL(SAR_INVALIDPARAMERR);

    uint8_t admin_field[pin_field_size] = {};
    const scoped_wipe wipe_admin_field(&admin_field, sizeof admin_field);
    std::memcpy(admin_field, admin_pin, admin_len);
    uint8_t digest[20];
    const scoped_wipe wipe_digest(&digest, sizeof digest);
    // The hash covers the whole 16-byte zero-padded field, not only the PIN's own bytes.
    crypto::sha1(admin_field, sizeof admin_field, digest);

    crypto::sm4_context ctx{};
    const scoped_wipe wipe_ctx(&ctx, sizeof ctx);
    crypto::sm4_setkey_enc(&ctx, digest);
    // Length (16-bit little-endian), PIN, 0x80: one block for PINs up to 13.
    uint8_t plain[16] = {};
    const scoped_wipe wipe_plain(&plain, sizeof plain);
    plain[0] = static_cast<uint8_t>(pin_len & 0xFF);
    plain[1] = static_cast<uint8_t>(pin_len >> 8);
    std::memcpy(plain + 2, new_pin, pin_len);
    // For a 13-byte PIN: length in bytes 0 and 1, PIN in bytes 2 to 14, 0x80 in byte 15, which
    // fills the block. "1234" gives 04 00 '1' '2' '3' '4' 80 followed by zeros.
    plain[pin_len + 2] = 0x80;
    crypto::sm4_ecb_encrypt(&ctx, sizeof plain, plain, block);

    uint8_t sm4_key[sm4_key_size];
    const scoped_wipe wipe_sm4_key(&sm4_key, sizeof sm4_key);
    std::memcpy(sm4_key, digest, sm4_key_size);
    // The MAC fills the last 4 bytes of the 20-byte block, after the 16 enciphered bytes.
    crypto::sm4_mac(pin_len, n, sm4_key, reinterpret_cast<const uint8_t *>(new_pin), block + 16);
    return SAR_OK;
}

void seal_response(const uint8_t main_key[tdes_key_size], const uint8_t r_prime[16],
                   const uint8_t record[reset_record_size], const uint8_t block[pin_block_size],
                   uint8_t response[reset_response_size]) {
    uint8_t plain[reset_plain_response_size];
    const scoped_wipe wipe_plain(&plain, sizeof plain);
    std::memcpy(plain, r_prime, reset_random_size);
    // Layout: R' (16 bytes), then record bytes 16..127 (112 bytes: N, uid, information, time),
    // then the PIN block at 128. 16 + 112 + 20 = 148 bytes.
    std::memcpy(plain + 16, record + 16, reset_record_size - 16);
    std::memcpy(plain + pin_block_offset, block, pin_block_size);

    uint8_t inner[reset_inner_response_size];
    size_t inner_len = 0;
    crypto::tdes_ecb_encrypt(main_key, plain, sizeof plain, inner, &inner_len);

    uint8_t key[tdes_key_size];
    const scoped_wipe wipe_key(&key, sizeof key);
    make_response_key(r_prime, key);
    std::memcpy(response, r_prime, reset_random_size);
    size_t outer_len = 0;
    crypto::tdes_ecb_encrypt(key, inner, inner_len, response + reset_random_size, &outer_len);
}

status_t unwrap_response(const uint8_t *response, size_t length, uint8_t out[reset_work_size],
                         size_t *out_len) {
    // 168 is a whole response. 272 keeps the decrypted 256 bytes within out.
    if (length < reset_response_size || length > reset_max_length)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint8_t key[tdes_key_size];
    const scoped_wipe wipe_key(&key, sizeof key);
    make_response_key(response, key);
    crypto::tdes_ecb_decrypt(key, response + reset_random_size, length - reset_random_size, out, out_len);
    return SAR_OK;
}

status_t system_random(uint8_t *out, size_t length) {
    if (!platform::system_random(out, length))
        return R5_FAIL(SAR_FAIL);
    return SAR_OK;
}

}  // namespace r5::api
