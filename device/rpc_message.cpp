// Field access for the I/O service's messages.
#include "device/rpc_message.h"

#include <cstring>

namespace r5::rpc {

// Each known op has one of two fixed message sizes; an unknown op gives 0.
size_t message_size(uint32_t op) {
    switch (op) {
    case op_enumerate:
    case op_open:
    case op_close:
    case op_send:
    case op_receive:
    case op_transmit: return small_size;
    case op_raw_send:
    case op_raw_receive: return large_size;
    default: return 0;
    }
}

// The test is written as len <= size - off after off <= size, so a large off or len cannot
// overflow a sum.
static bool fits(size_t size, size_t off, size_t len) { return off <= size && len <= size - off; }

// Reads four bytes little-endian. A null message, or a field that would run past the message,
// reads as 0.
uint32_t get_u32(const uint8_t *msg, size_t size, size_t off) {
    if (msg == nullptr || !fits(size, off, 4))
        return 0;
    return static_cast<uint32_t>(msg[off]) | static_cast<uint32_t>(msg[off + 1]) << 8 |
           static_cast<uint32_t>(msg[off + 2]) << 16 | static_cast<uint32_t>(msg[off + 3]) << 24;
}

bool put_u32(uint8_t *msg, size_t size, size_t off, uint32_t value) {
    if (msg == nullptr || !fits(size, off, 4))
        return false;
    msg[off] = static_cast<uint8_t>(value);
    msg[off + 1] = static_cast<uint8_t>(value >> 8);
    msg[off + 2] = static_cast<uint8_t>(value >> 16);
    msg[off + 3] = static_cast<uint8_t>(value >> 24);
    return true;
}

void begin(uint8_t *msg, size_t size, uint32_t op) {
    // A null buffer, or one shorter than the header, is left untouched.
    if (msg == nullptr || size < off_body)
        return;
    // The whole message is zeroed, so every field not set later reads as 0.
    std::memset(msg, 0, size);
    std::memcpy(msg + off_magic, magic, sizeof magic);
    put_u32(msg, size, off_op, op);
}

bool has_magic(const uint8_t *msg, size_t size) {
    return msg != nullptr && size >= off_body && std::memcmp(msg + off_magic, magic, sizeof magic) == 0;
}

// Returns the number of bytes before the first NUL in the field, or the full field width when it
// holds no NUL. A field that would run past the message gives 0.
size_t text_len(const uint8_t *msg, size_t size, size_t off, size_t field) {
    if (msg == nullptr || !fits(size, off, field))
        return 0;
    const void *nul = std::memchr(msg + off, 0, field);
    return nul == nullptr ? field : static_cast<size_t>(static_cast<const uint8_t *>(nul) - (msg + off));
}

}  // namespace r5::rpc
