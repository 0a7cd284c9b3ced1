// The protected-mode answer on Linux comes from the environment.
#include "platform/protected_mode.h"

#include <cstdlib>
#include <cstring>

namespace r5::platform {

bool protected_mode_query(bool *answer) {
    if (answer == nullptr)
        return false;
    const char *value = std::getenv("R5_PROTECTED_MODE");
    *answer = value != nullptr && std::strcmp(value, "1") == 0;
    return true;
}

}  // namespace r5::platform
