// The fixed-size messages exchanged with the I/O service: layout, operation
// codes, result codes of the service, and little-endian field access.
//
// A request and its reply share one layout and one size (2096 bytes, or
// 16420 for the raw operations). Every field access is bounded by the size
// of the message it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r5::rpc {

constexpr uint8_t magic[4] = {'x', 'b', 'i', 'q'};

enum op : uint32_t {
    op_enumerate = 1000,
    op_open = 1001,
    op_close = 1002,
    op_send = 1003,
    op_receive = 1004,
    op_transmit = 1005,
    op_raw_send = 1007,
    op_raw_receive = 1008,
};

constexpr size_t small_size = 2096;   // every operation but the raw ones
constexpr size_t large_size = 16420;  // raw send and raw receive

// Common header.
constexpr size_t off_magic = 0;
constexpr size_t off_op = 4;
constexpr size_t off_result = 8;  // also the number of paths of enumerate
constexpr size_t off_body = 16;

// Enumerate: match text in, paths out.
constexpr size_t off_match = 16;
constexpr size_t match_max = 32;  // bytes; NUL-terminated when shorter
constexpr size_t off_paths = 48;
constexpr size_t path_entry = 256;  // bytes per path, NUL included
constexpr size_t paths_max = 8;

// Open: device path in, service handle out.
constexpr size_t off_path = 16;
constexpr size_t path_field = 260;
constexpr size_t off_open_handle = 276;

// Close, send, receive, transmit.
constexpr size_t off_handle = 16;
constexpr size_t off_len = 20;
constexpr size_t off_data = 24;
constexpr size_t command_max = small_size - off_data;  // 2072

// Raw send and raw receive.
constexpr size_t off_raw_opcode = 20;
constexpr size_t off_raw_block = 21;
constexpr size_t raw_block_len = 8;  // command block bytes 1-8
constexpr size_t off_raw_len = 32;
constexpr size_t off_raw_data = 36;
constexpr size_t raw_max = large_size - off_raw_data;  // 16384

constexpr uint32_t closed_handle = 0xFFFFFFFFu;

// Results the service puts in the result field. 1 to 4 are those of the
// disk transport (pass-through failed, bad frame marker, short frame,
// payload overrunning the frame); the others are the service's refusals.
enum result : uint32_t {
    result_ok = 0,
    result_io_failed = 1,
    result_frame_marker = 2,
    result_frame_short = 3,
    result_frame_overrun = 4,
    result_bad_request = 0x10,  // wrong magic, unknown operation, bad length
    result_bad_handle = 0x11,   // unknown or closed handle
    result_no_device = 0x12,    // not a path of the service's devices
    result_open_failed = 0x14,  // the device could not be opened
};

// Results of transmit: its send or its receive failed.
constexpr uint32_t transmit_send_failed = 1;
constexpr uint32_t transmit_receive_failed = 2;

// Whole size of a message of operation code op; 0 for an unknown code.
size_t message_size(uint32_t op);

// Little-endian 32-bit field at off; 0 when the field does not fit in size.
uint32_t get_u32(const uint8_t *msg, size_t size, size_t off);
// Writes the field; false (and nothing written) when it does not fit.
bool put_u32(uint8_t *msg, size_t size, size_t off, uint32_t value);

// Zeroes msg and writes the magic and the operation code.
void begin(uint8_t *msg, size_t size, uint32_t op);
bool has_magic(const uint8_t *msg, size_t size);

// Length of the NUL-terminated text in the field [off, off + field), or
// field when it has no NUL there; 0 when the field does not fit in size.
size_t text_len(const uint8_t *msg, size_t size, size_t off, size_t field);

}  // namespace r5::rpc
