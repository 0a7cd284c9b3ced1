// Report lengths from a HID report descriptor, as the HID class reports them
// on the platform this system came from: the longest report of each kind, in
// bytes, plus one byte for the report id (0 when there is no report of that
// kind).
#pragma once

#include <cstddef>
#include <cstdint>

namespace r5::platform {

struct hid_report_lengths {
    size_t input = 0;
    size_t output = 0;
    size_t feature = 0;
    bool numbered = false;  // the descriptor declares report ids
};

// Limits the parser enforces; a descriptor that breaks one is refused.
constexpr size_t hid_descriptor_max = 4096;
constexpr size_t hid_push_depth_max = 16;
constexpr size_t hid_report_bytes_max = 0xFFFF;

// Parses the short and long items of a descriptor. False when it is longer
// than hid_descriptor_max, ends inside an item, uses report id 0, pops more
// than it pushed or pushes deeper than the limit, or declares a report over
// hid_report_bytes_max bytes.
bool parse_report_descriptor(const uint8_t *desc, size_t len, hid_report_lengths *out);

}  // namespace r5::platform
