// Kernel object names for the named mutexes.
//
// A name the system takes as it stands keeps it, so that the command lock
// is the mutex "Global\" followed by the device filter text that every
// process of the machine shares. A name it would refuse (a backslash other
// than after a leading "Global\" or "Local\", a NUL byte, more than
// object_name_max bytes) becomes "Global\r5mx-" followed by the SHA-1, in
// hexadecimal, of the name space, a NUL byte and the name. So does every
// name inside a name space ($R5_MUTEX_NAMESPACE): processes share a mutex
// only when their name spaces are the same.
#pragma once

#include <cstddef>
#include <string>

namespace r5::platform::win {

constexpr size_t object_name_max = 255;

// name_space is null when no name space is in effect.
std::string mutex_object_name(const std::string &name, const char *name_space);

}  // namespace r5::platform::win
