// How the token checks what the host proves about a PIN: the PIN key, the
// SM4-protected block and the SM4 CBC-MAC over a new PIN.
#pragma once

#include "bytes.h"

#include <string>

namespace r5::vtoken {

// SHA-1 over the PIN (at most 32 characters) zero-filled to
// max(length, 16) bytes; the first 16 bytes. The key of VerifyPin.
void pin_key_verify(const std::string &pin, uint8_t key[16]);
// SHA-1 over the first 16 bytes of the zero-filled PIN field; the first
// 16 bytes. The key of ChangePin, UnblockPin and RemoteUnblockPin.
void pin_key_field16(const std::string &pin, uint8_t key[16]);

// Decrypts a protected block (SM4-ECB) and takes its payload out: a 16-bit
// little-endian length n, n bytes, 0x80, zeros, in ((n+2)/16+1)*16 bytes.
// False when the block is not of that form (a wrong key gives garbage).
bool open_protected_block(const uint8_t key[16], const uint8_t *block, size_t len, bytes &payload);

// First 4 bytes of SM4-CBC under key with the given IV over the value padded
// by ISO/IEC 9797-1 method 2.
bool pin_mac(const uint8_t key[16], const uint8_t iv[16], const bytes &value, uint8_t mac[4]);

}  // namespace r5::vtoken
