// SCSI disks of the machine, reached by SCSI pass-through (SG_IO through
// libsgutils2's sg_pt interface).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device_backend.h"
#include "platform/scsi_port.h"

namespace r5::platform::sg_disk {

// Path texts of the present USB disks,
// "usbstor#disk&ven_<v>&prod_<p>&rev_<r>#/dev/sdX", sorted, as sysfs under
// sys_root describes them.
std::vector<std::string> enumerate(const std::string &sys_root = "/sys");

// Opens a disk node ("/dev/sdX") for pass-through; null with *error set on
// failure.
std::unique_ptr<scsi_port> open(const std::string &node, int *error);

// The USB disks as a device back end: lists enumerate()'s paths and opens
// paths of that shape only.
std::shared_ptr<device_backend> backend();

}  // namespace r5::platform::sg_disk
