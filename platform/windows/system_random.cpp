// The system's random bytes on Windows: BCryptGenRandom with the system's
// preferred generator.
#include "platform/system_random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace r5::platform {

bool system_random(uint8_t *out, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ULONG part = static_cast<ULONG>(std::min<size_t>(length - done, 0x10000));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out + done, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += part;
    }
    return true;
}

}  // namespace r5::platform
