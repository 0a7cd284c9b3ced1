// PIN keys, protected blocks and MACs, checked on the token's side.
#include "pin_proof.h"

#include "crypto.h"

#include <algorithm>
#include <cstring>

namespace r5::vtoken {

namespace {
constexpr size_t verify_copy_limit = 32;
}

// Hashes max(n, 16) bytes of the zero-filled field. "1234" hashes 4 bytes plus 12 zeros, a
// 20-character PIN hashes its 20 bytes, and characters beyond 32 are ignored. The 64-byte field
// covers every case.
void pin_key_verify(const std::string &pin, uint8_t key[16]) {
    size_t n = std::min(pin.size(), verify_copy_limit);
    uint8_t field[64] = {};
    std::memcpy(field, pin.data(), n);
    uint8_t d[20];
    sha1(field, std::max<size_t>(n, 16), d);
    std::memcpy(key, d, 16);
}

// Always hashes exactly 16 bytes, so PINs that agree in their first 16 characters give the same
// key.
void pin_key_field16(const std::string &pin, uint8_t key[16]) {
    uint8_t field[16] = {};
    std::memcpy(field, pin.data(), std::min<size_t>(pin.size(), 16));
    uint8_t d[20];
    sha1(field, sizeof(field), d);
    std::memcpy(key, d, 16);
}

// Worked example for the length check: n = 5 needs ((7/16)+1)*16 = 16 bytes, with 0x80 at offset 7
// and zeros from offset 8 to 15. n = 14 needs 32 bytes, because n+2 = 16 leaves no room for the
// marker in one block. The check also keeps the index n+2 inside the block.
bool open_protected_block(const uint8_t key[16], const uint8_t *block, size_t len, bytes &payload) {
    payload.clear();
    if (len == 0 || len % 16 != 0)
        return false;
    bytes plain;
    if (!sm4_ecb(key, block, len, false, plain))
        return false;
    size_t n = get_le16(plain.data());
    if (((n + 2) / 16 + 1) * 16 != len || plain[n + 2] != 0x80)
        return false;
    for (size_t i = n + 3; i < len; ++i)
        if (plain[i] != 0)
            return false;
    payload.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(n));
    return true;
}

// The 0x80 byte is always appended, so an empty value pads to one block and a 16-byte value pads
// to two.
bool pin_mac(const uint8_t key[16], const uint8_t iv[16], const bytes &value, uint8_t mac[4]) {
    bytes padded(value);
    padded.push_back(0x80);
    while (padded.size() % 16 != 0)
        padded.push_back(0);
    uint8_t last[16];
    if (!sm4_cbc_last_block(key, iv, padded.data(), padded.size(), last))
        return false;
    std::memcpy(mac, last, 4);
    return true;
}

}  // namespace r5::vtoken
