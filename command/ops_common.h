// Pieces shared by the operation families: the command lock and the device
// information read used when opening and listing tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command/gm_ops.h"
#include "device/device_locker.h"

namespace r5 {

class device_base;

// The cross-process command lock: every operation holds one for its length.
using command_lock = mk_auto_mutex;

// Smallest GetDevInfo reply that holds every field the layer reads, and the
// largest accepted.
constexpr size_t dev_info_reply_min = 226;
constexpr size_t dev_info_reply_max = 288;

// Offsets in the GetDevInfo reply.
constexpr size_t dev_info_serial_offset = 164;
constexpr size_t dev_info_serial_len = 32;
constexpr size_t dev_info_hw_version_offset = 196;
constexpr size_t dev_info_buffer_size_offset = 224;

// Runs GetDevInfo on dev; the reply goes to reply. Returns a status code.
status_t read_dev_info(device_base *dev, std::vector<uint8_t> &reply);

// Fills a DeviceInfo record from a GetDevInfo reply of at least 226 bytes.
void build_device_info(const std::vector<uint8_t> &reply, DeviceInfo *info);

// Bounds of command_chunk_size taken from a token's reported buffer size:
// below the minimum, chunked loops could not progress; above the maximum a
// reply would not fit the exchange's 2048-byte buffer.
constexpr uint32_t chunk_size_min = 16;
constexpr uint32_t chunk_size_max = 2016;
uint32_t chunk_size_from_buffer_size(uint32_t reported);

// The filtering walk over the manager's devices: opens each, drops those
// whose OEM information names another model, gives each usable one its
// serial number as identity and appends its name and a NUL to list (at most
// list_max bytes, the final NUL not counted).
constexpr size_t device_list_max = 4096;
void filter_devices(std::string &list);

// Runs OpenApplication for name and appends a new application handle to dev.
// Null (with *status set) on failure.
application_handle *open_application_named(device_handle *dev, const uint8_t *name, size_t len,
                                           status_t *status);

// Resizes bytes to n; false (bytes unchanged) when memory runs out.
bool try_resize(std::vector<uint8_t> &bytes, size_t n);

// Most bytes a 16-bit offset field can address in a token file.
constexpr uint64_t file_offset_limit = 0x10000;

}  // namespace r5
