// How many descriptors (sockets and files) this process may hold open, per
// platform: descriptor_limit_linux.cpp (RLIMIT_NOFILE) and
// platform/windows/descriptor_limit.cpp (no such limit on Windows).
#pragma once

#include <cstddef>
#include <optional>

namespace r5::plugin {

// The current limit; nothing when there is none.
std::optional<size_t> open_descriptor_limit();

}  // namespace r5::plugin
