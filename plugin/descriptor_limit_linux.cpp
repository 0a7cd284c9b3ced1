// The descriptor limit on Linux: the soft RLIMIT_NOFILE (1024 when it
// cannot be read).
#include "plugin/descriptor_limit.h"

#include <sys/resource.h>

namespace r5::plugin {

std::optional<size_t> open_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return size_t{1024};
    if (rl.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace r5::plugin
