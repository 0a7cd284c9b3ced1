// The system's random bytes on Linux: getrandom(2), from the kernel's pool.
#include "platform/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace r5::platform {

bool system_random(uint8_t *out, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = getrandom(out + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace r5::platform
