// Disk devices of a Windows machine: discovery of disk interfaces through
// SetupAPI, SCSI pass-through (IOCTL_SCSI_PASS_THROUGH_DIRECT) and the
// media-change switch (IOCTL_STORAGE_MCN_CONTROL) on an overlapped handle.
//
// Paths are SetupAPI's interface paths, lower-cased
// ("\\?\usbstor#disk&ven_...&prod_...#...#{53f56308-...}").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_port.h"

namespace r5::platform::windisk {

// Lower-cased paths of every present disk interface, in SetupAPI's order.
std::vector<std::string> present();

// Lower-cased paths of the present disk interfaces that contain match_text
// (an empty text matches nothing), in SetupAPI's order; at most max_paths.
std::vector<std::string> enumerate(const std::string &match_text, size_t max_paths);

// Opens a disk interface for overlapped pass-through; null with *error set
// to the system's error code on failure.
std::unique_ptr<scsi_port> open(const std::string &path, int *error);

}  // namespace r5::platform::windisk
