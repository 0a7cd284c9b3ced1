// What a diagnostics dump of a command must not show. The device layer
// dumps each command it sends under the label device_trace_command (level
// 2); this layer knows, command by command, which bytes of the data field
// are secret: the PIN block and MAC of VerifyPin, ChangePin and
// UnblockPin, the proof of RemoteUnblockPin, the key of SetSessionKey and
// the bytes written to the key files. install_frame_mask() hands that
// knowledge to the log's mask hook; the exchange installs it before its
// first command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/log.h"

namespace r5 {

// The secret ranges of an encoded command (CLA INS P1 P2, Lc, data, Le).
// A command that cannot be parsed is masked whole after its header.
void command_secret_ranges(const uint8_t *apdu, size_t len, std::vector<logging::byte_range> &out);

// Installs the mask hook (once per process; later calls do nothing).
void install_frame_mask();

}  // namespace r5
