// HID devices of the machine through the kernel's hidraw nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device_backend.h"
#include "platform/hid_descriptor.h"
#include "platform/hid_port.h"

namespace r5::platform::hidraw {

// Path texts of the present hidraw devices, "hid#vid_xxxx&pid_xxxx#/dev/hidrawN",
// sorted, as sysfs under sys_root describes them.
std::vector<std::string> enumerate(const std::string &sys_root = "/sys");

// Reads vendor and product from the HID_ID line of a hidraw device's uevent
// text ("HID_ID=0003:00007D3E:00004E9D"). False when the line is missing or
// malformed.
bool parse_hid_id(const std::string &uevent, unsigned *vendor, unsigned *product);

// Opens a node ("/dev/hidrawN"); null with *error set on failure.
std::unique_ptr<hid_port> open(const std::string &node, int *error);

// Output report length from the node's report descriptor: -1 when the node
// cannot be opened, -2 when its descriptor cannot be read or parsed.
int output_report_length(const std::string &node);
// All three report lengths from the descriptor: 0, or -1 / -2 as above
// (errno tells why the node could not be opened).
int report_lengths(const std::string &node, hid_report_lengths *out);

// The hidraw devices as a device back end: lists enumerate()'s paths and
// opens paths of that shape only.
std::shared_ptr<device_backend> backend();

}  // namespace r5::platform::hidraw
