// The descriptor limit on Windows: sockets and file handles are bounded by
// memory only, never by a per-process count (plugin/descriptor_limit.h).
#include "plugin/descriptor_limit.h"

namespace r5::plugin {

std::optional<size_t> open_descriptor_limit() { return std::nullopt; }

}  // namespace r5::plugin
