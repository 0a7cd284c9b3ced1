// The present device interfaces of one interface class, through SetupAPI.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace r5::platform::win {

// The disk interface class (GUID_DEVINTERFACE_DISK).
extern const GUID disk_interface_class;

// Lower-cased paths of the present interfaces of the class, in the order
// SetupAPI lists them. Paths too long for a 256-byte path text are left out.
std::vector<std::string> present_interfaces(const GUID &interface_class);

}  // namespace r5::platform::win
