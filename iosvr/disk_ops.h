// The disk operations the service runs on an open device: the disk frame
// around a command (send) and a reply (receive), and raw command blocks.
// Results are the service's result codes (device/rpc_message.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/scsi_port.h"

namespace r5::iosvr {

constexpr uint32_t disk_timeout_ms = 5000;  // one pass-through request
constexpr size_t cdb_len = 12;

// Sends command (n bytes) in a disk frame under the send block.
uint32_t disk_send(platform::scsi_port &port, const uint8_t *command, size_t n);

// Receives a disk frame of at most cap payload bytes under the receive block
// and stores its payload in out; *got receives the payload length.
uint32_t disk_receive(platform::scsi_port &port, uint8_t *out, size_t cap, size_t *got);

// Runs the 12-byte block opcode + block1_8 + zeros with n data bytes out.
uint32_t raw_send(platform::scsi_port &port, uint8_t opcode, const uint8_t block1_8[8], const uint8_t *data,
                  size_t n);

// Runs the block with up to cap data bytes in; *got receives the bytes moved.
uint32_t raw_receive(platform::scsi_port &port, uint8_t opcode, const uint8_t block1_8[8], uint8_t *out,
                     size_t cap, size_t *got);

}  // namespace r5::iosvr
