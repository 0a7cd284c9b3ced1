// Test support: the I/O service's messages as tests build and read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace r5::test {

using message = std::vector<uint8_t>;

// A zeroed reply of the request's size with the magic, the operation code
// and result written.
message reply_for(const message &request, uint32_t result);

// Little-endian field helpers for building and reading messages in tests.
void put32(message &m, size_t off, uint32_t v);
uint32_t get32(const message &m, size_t off);

}  // namespace r5::test
