// PIN keys, protected blocks and the MAC of the PIN commands.
#include "command/pin_protect.h"

#include <cstring>

#include "crypto/sha1.h"
#include "crypto/sm4.h"

namespace r5 {

// Copies at most min(limit, 128) characters and stops early at a NUL, so a null or empty PIN gives
// length 0. Bytes past length stay zero, which is what pin_key hashes when hash_len runs beyond
// the PIN.
pin_copy copy_pin(const char *pin, size_t limit) {
    pin_copy copy;
    if (pin == nullptr)
        return copy;
    const size_t cap = limit < pin_copy_max ? limit : pin_copy_max;
    while (copy.length < cap && pin[copy.length] != '\0') {
        copy.bytes[copy.length] = static_cast<uint8_t>(pin[copy.length]);
        ++copy.length;
    }
    return copy;
}

void pin_key(const pin_copy &pin, size_t hash_len, uint8_t key[16]) {
    secret_array<20> digest;
    // hash_len is cut to 64, so hash_len 100 hashes 64 bytes of the buffer, zero-filled past the
    // PIN.
    const size_t n = hash_len < pin_buffer_size ? hash_len : pin_buffer_size;
    crypto::sha1(pin.bytes, n, digest.data());
    std::memcpy(key, digest.data(), 16);
}

// With n = 5 the block is ((5 + 2) / 16 + 1) * 16 = 16 bytes: 05 00, five payload bytes, 0x80 at
// index 7, then zeros.
secret_bytes protected_block(const uint8_t *payload, size_t n, const uint8_t key[16]) {
    secret_bytes block(protected_block_size(n), 0);
    block[0] = static_cast<uint8_t>(n);
    block[1] = static_cast<uint8_t>(n >> 8);
    if (n > 0)
        std::memcpy(block.data() + 2, payload, n);
    // The size always leaves a byte after the payload: n = 14 gives 32 bytes, so the marker lands
    // at index 16.
    block[2 + n] = 0x80;
    crypto::sm4_context ctx;
    crypto::sm4_setkey_enc(&ctx, key);
    crypto::sm4_ecb_encrypt(&ctx, block.size(), block.data(), block.data());
    secure_wipe(&ctx, sizeof ctx);  // its round keys
    return block;
}

}  // namespace r5
