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

// Smallest GetDevInfo reply that holds every field the layer reads, and the
// largest accepted.
constexpr size_t dev_info_reply_min = 226;
constexpr size_t dev_info_reply_max = 288;

// Offsets in the GetDevInfo reply.
constexpr size_t dev_info_serial_offset = 164;
constexpr size_t dev_info_serial_len = 32;
constexpr size_t dev_info_hw_version_offset = 196;
constexpr size_t dev_info_buffer_size_offset = 224;

// Runs GetDevInfo through dev; the reply goes to reply. Returns a status code.
status_t read_dev_info(device_handle *dev, std::vector<uint8_t> &reply);

// Fills a DeviceInfo record from a GetDevInfo reply of at least 226 bytes.
void build_device_info(const std::vector<uint8_t> &reply, DeviceInfo *info);

// Bounds of a token's chunk size taken from its reported buffer size: below
// the minimum, chunked loops could not progress; above the maximum a reply
// would not fit the exchange's 2048-byte buffer; and no chunked command may
// be longer than the device class carries (max_command, 0 for no limit of
// its own). The longest chunked command is a WriteFile: 15 bytes of header
// and fields plus a file name of up to 31 bytes around its data.
constexpr uint32_t chunk_size_min = 16;
constexpr uint32_t chunk_size_max = 2016;
constexpr uint32_t chunk_command_overhead = 46;
uint32_t chunk_size_from_buffer_size(uint32_t reported, size_t max_command = 0);

// A token's post-send pause from its hardware version (reply byte 196):
// 3 ms before version 2, else none.
uint32_t post_send_delay_for(uint8_t hardware_version_major);

// The filtering walk over the manager's devices: opens each, drops those
// whose OEM information names another model, gives each usable one its
// serial number as identity (and its post-send pause) and appends its name
// and a NUL to list (at most list_max bytes, the final NUL not counted).
// Each token gets one try of each command, within the discovery time-out
// (or its own, when shorter); a token that does not answer is left out
// after that one time-out, so that a dead token never holds the command
// lock for long and the others are still listed.
constexpr size_t device_list_max = 4096;
constexpr uint32_t discovery_timeout_ms = 2000;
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
