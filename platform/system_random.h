// Random bytes from the operating system's generator, for secrets the host
// makes (the reset exchange's nonces).
#pragma once

#include <cstddef>
#include <cstdint>

namespace r5::platform {

// Fills out with length random bytes; false when the system's generator
// fails (out is then unspecified and must not be used).
bool system_random(uint8_t *out, size_t length);

}  // namespace r5::platform
