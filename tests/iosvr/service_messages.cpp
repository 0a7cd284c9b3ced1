// Building and reading I/O service messages in tests.
#include "service_messages.h"

#include <cstring>
#include <stdexcept>

namespace r5::test {

message reply_for(const message &request, uint32_t result) {
    message rep(request.size(), 0);
    // Copies up to the first 8 header bytes, the magic and the operation code; everything after
    // them stays zero.
    std::memcpy(rep.data(), request.data(), request.size() < 8 ? request.size() : 8);
    // A request shorter than 12 bytes makes put32 throw.
    put32(rep, 8, result);
    return rep;
}

void put32(message &m, size_t off, uint32_t v) {
    // Throws instead of writing past the end.
    if (off + 4 > m.size())
        throw std::out_of_range("field beyond the message");
    for (size_t i = 0; i < 4; ++i)
        m[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const message &m, size_t off) {
    if (off + 4 > m.size())
        throw std::out_of_range("field beyond the message");
    // Reassembles the bytes in the same low-byte-first order that put32 writes.
    return static_cast<uint32_t>(m[off]) | static_cast<uint32_t>(m[off + 1]) << 8 |
           static_cast<uint32_t>(m[off + 2]) << 16 | static_cast<uint32_t>(m[off + 3]) << 24;
}

}  // namespace r5::test
