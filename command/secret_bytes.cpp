// The wipe behind secret_bytes and secret_array.
#include "command/secret_bytes.h"

#include <mbedtls/platform_util.h>

namespace r5 {

void secure_wipe(void *p, size_t n) noexcept {
    if (p != nullptr && n > 0)
        mbedtls_platform_zeroize(p, n);
}

}  // namespace r5
