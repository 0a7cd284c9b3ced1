// The host's side of the PIN protection and of the token's ciphers,
// computed in the tests with OpenSSL so that the token's checks can be
// exercised from the wire.
#pragma once

#include "bus_client.h"

#include <string>

namespace r5::test {

bytes sha1_of(const bytes &in);
bytes sha256_of(const bytes &in);
bytes sm3_of(const bytes &in);

// First 16 bytes of SHA-1 over the PIN zero-filled to max(len, 16) bytes.
bytes pin_key(const std::string &pin);
// ((n+2)/16+1)*16 bytes: n little-endian, payload, 0x80, zeros; SM4-ECB.
bytes protected_block(const bytes &key, const bytes &payload);
// First 4 bytes of SM4-CBC (IV iv) over the ISO 9797-1 method-2 padded value.
bytes pin_mac(const bytes &key, const bytes &iv, const bytes &value);

// ECB / CBC without padding through OpenSSL. cipher: an OpenSSL name such as
// "DES-EDE3-ECB", "SM4-CBC", "AES-128-ECB".
bytes evp_crypt(const std::string &cipher, const bytes &key, const bytes &iv, const bytes &in, bool encrypt);

bytes to_bytes(const std::string &s);
bytes range_bytes(uint8_t first, size_t count);  // first, first+1, ...

}  // namespace r5::test
