// The host side of the password-reset exchange: the reset_record, the keys
// derived from the random values that travel in clear, opening a request
// with the main key, and the pin_block that carries the new user PIN.
//
// Request (152 bytes):  R (16) || 3DES-ECB[request_key](inner, 136)
//   inner = the token's 3DES-ECB of the 128-byte reset_record, padded.
// Response (168 bytes): R' (16) || 3DES-ECB[response_key](3DES-ECB[main](T))
//   T (148) = R' || reset_record[16..127] || pin_block (20).
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/status.h"

namespace r5::api {

constexpr size_t reset_random_size = 16;
constexpr size_t reset_record_size = 128;
constexpr size_t reset_field_size = 32;  // uid, user information, time stamp
constexpr size_t reset_text_max = reset_field_size - 1;
constexpr size_t reset_uid_offset = 32;
constexpr size_t reset_info_offset = 64;
constexpr size_t reset_time_offset = 96;
constexpr size_t reset_inner_request_size = 136;
constexpr size_t reset_request_size = reset_random_size + reset_inner_request_size;  // 152
constexpr size_t reset_plain_response_size = 148;
constexpr size_t reset_inner_response_size = 152;
constexpr size_t reset_response_size = reset_random_size + reset_inner_response_size;  // 168
constexpr size_t pin_block_size = 20;
constexpr size_t pin_block_offset = 128;
// Work buffers are 256 bytes after the 16 clear bytes.
constexpr size_t reset_work_size = 256;
constexpr size_t reset_max_length = reset_random_size + reset_work_size;  // 272
// Shortest request that carries a whole reset_record.
constexpr size_t reset_min_request_length = reset_random_size + reset_record_size;  // 144
// PIN limits: a 16-byte field with its NUL, and one cipher block for the
// new user PIN with its length and padding byte.
constexpr size_t reset_admin_pin_max = 15;
constexpr size_t reset_new_pin_max = 13;

constexpr size_t tdes_key_size = 24;

// R || "40718253".
void make_request_key(const uint8_t r[16], uint8_t key[tdes_key_size]);
// R' || R'[0..7].
void make_response_key(const uint8_t r[16], uint8_t key[tdes_key_size]);

// Fills record (128 bytes) from R, N, the uid (at most 31 characters), the
// user information (cut to 31 characters) and the time stamp text.
// 0x0A000006 when the uid is too long.
status_t build_reset_record(const uint8_t r[16], const uint8_t n[16], const char *uid, const char *user_info,
                            const char *time_stamp, uint8_t record[reset_record_size]);

// The local time as "YYYY-MM-DD hh:mm:ss" (at most 31 characters + NUL).
void format_time_stamp(char out[reset_field_size]);

// Removes both layers of a request with the main key and checks that the
// record starts with the clear R. out receives at least 128 bytes of the
// record (reset_work_size bytes are written). 0x0A000006 for a length
// outside 144..272 or a failed check.
status_t open_request(const uint8_t main_key[tdes_key_size], const uint8_t *request, size_t length,
                      uint8_t out[reset_work_size]);

// Copies the text field at offset of a record into out (32 bytes), always
// terminated within it.
void copy_record_text(const uint8_t *record, size_t offset, char out[reset_field_size]);

// The pin_block for the new user PIN under the administrator PIN and the
// challenge N. 0x0A000006 for PINs over their limits.
status_t make_pin_block(const char *admin_pin, const char *new_pin, const uint8_t n[16],
                        uint8_t block[pin_block_size]);

// Builds a whole response from an opened record, the PIN block and R'.
void seal_response(const uint8_t main_key[tdes_key_size], const uint8_t r_prime[16],
                   const uint8_t record[reset_record_size], const uint8_t block[pin_block_size],
                   uint8_t response[reset_response_size]);

// Removes the outer layer of a response (length 168..272); out receives the
// inner layer rounded up to whole blocks, *out_len its length.
status_t unwrap_response(const uint8_t *response, size_t length, uint8_t out[reset_work_size],
                         size_t *out_len);

// 16 bytes from the system's cryptographic random source.
status_t system_random(uint8_t *out, size_t length);

}  // namespace r5::api
