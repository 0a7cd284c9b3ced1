// HID devices of a Windows machine: discovery through SetupAPI, capabilities
// through hid.dll, reports through overlapped reads and writes on the
// interface, feature reports through IOCTL_HID_GET_FEATURE.
//
// Paths are SetupAPI's interface paths, lower-cased
// ("\\?\hid#vid_7d3e&pid_4e9d#...").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hid_port.h"

namespace r5::platform::winhid {

// Lower-cased paths of every present HID interface, in SetupAPI's order.
std::vector<std::string> present();

// Lower-cased paths of the present HID interfaces whose path contains any
// of the patterns, in SetupAPI's order; at most max_paths.
std::vector<std::string> enumerate(const std::vector<std::string> &patterns, size_t max_paths);

// Opens an interface for overlapped I/O; null with *error set to the
// system's error code on failure.
std::unique_ptr<hid_port> open(const std::string &path, int *error);

// Output report length from the interface's capabilities, report id
// included: -1 when it cannot be opened, -2 when its capabilities cannot be
// read.
int output_report_length(const std::string &path);
// All three report lengths from the interface's capabilities: 0, or -1 /
// -2 as above.
int report_lengths_of(const std::string &path, hid_report_lengths *out);

}  // namespace r5::platform::winhid
