// Small text helpers shared by the discovery code of the platform layer:
// lower-casing, substring tests and the shaping of device path texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace r5::platform {

constexpr size_t path_text_max = 255;  // a path text fits a 256-byte buffer

// ASCII lower-case copy of text; other bytes are kept as they are.
std::string lower_ascii(const std::string &text);

// True when any non-empty pattern occurs in text.
bool contains_any(const std::string &text, const std::vector<std::string> &patterns);

// One field of a path text: trimmed, lower-cased, blanks as '_', and every
// byte outside printable ASCII or one of "#/\\&" replaced by '_', so that a
// field can neither split nor forge the path's own separators. At most
// max_len bytes.
std::string path_field(const std::string &raw, size_t max_len);

// "hid#vid_7d3e&pid_4e9d#/dev/hidraw3" for a hidraw node.
std::string hid_path_text(unsigned vendor, unsigned product, const std::string &node);

// "usbstor#disk&ven_<v>&prod_<p>&rev_<r>#/dev/sdb" for a disk node.
std::string disk_path_text(const std::string &vendor, const std::string &product, const std::string &rev,
                           const std::string &node);

// The device node ("/dev/...") that ends a path made by the functions above,
// or "" when path has no such tail.
std::string path_node(const std::string &path);

}  // namespace r5::platform
