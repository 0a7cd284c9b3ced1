// Protection of PINs on their way to the token: the SM4 key derived from a
// PIN with SHA-1, the SM4-encrypted protected block and the SM4 MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/secret_bytes.h"

namespace r5 {

constexpr size_t pin_buffer_size = 64;        // a PIN is copied into this, zero-filled
constexpr size_t verify_pin_max = 32;         // characters VerifyPin copies
constexpr size_t pin_hash_min = 16;           // shorter PINs are hashed as 16 bytes
constexpr size_t pin_command_data_max = 128;  // data field of the PIN commands
constexpr size_t protected_block_max = 112;   // 128 - application ID - MAC - padding room
constexpr size_t change_pin_new_max = 109;    // longest new PIN whose block fits
constexpr size_t unblock_pin_max = 64;        // user and administrator PIN copies

// A PIN copied into a zeroed buffer, with the number of characters copied
// (at most limit). Keys are hashed from its first 64 bytes at most; a new
// PIN of ChangePin may use up to 109.
// Wiped when it goes.
constexpr size_t pin_copy_max = 128;
struct pin_copy {
    uint8_t bytes[pin_copy_max] = {};
    size_t length = 0;

    pin_copy() = default;
    pin_copy(const pin_copy &) = default;
    pin_copy &operator=(const pin_copy &) = default;
    ~pin_copy() { secure_wipe(bytes, sizeof bytes); }
};
pin_copy copy_pin(const char *pin, size_t limit);

// SM4 key: the first 16 bytes of SHA-1 over the first hash_len bytes of the
// PIN buffer.
void pin_key(const pin_copy &pin, size_t hash_len, uint8_t key[16]);

// Bytes the protected block of an n-byte payload occupies.
constexpr size_t protected_block_size(size_t n) { return ((n + 2) / 16 + 1) * 16; }

// n (16-bit little-endian), payload, 0x80, zeros; SM4-ECB encrypted under key.
secret_bytes protected_block(const uint8_t *payload, size_t n, const uint8_t key[16]);

// The 16-byte challenge buffer: 8 random bytes then 8 zero bytes.
struct challenge {
    uint8_t bytes[16] = {};
};

}  // namespace r5
