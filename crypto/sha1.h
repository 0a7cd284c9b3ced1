// One-shot SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r5::crypto {

void sha1(const uint8_t *data, size_t len, uint8_t out[20]);

}  // namespace r5::crypto
