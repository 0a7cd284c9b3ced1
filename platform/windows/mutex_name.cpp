/*
 * Turns a mutex name into a kernel object name. Only a name with no name space given can pass
 * through unchanged; every other name is hashed into a fixed-length name under the Global prefix.
 */
#include "platform/windows/mutex_name.h"

#include <mbedtls/sha1.h>

#include <cstdio>

namespace r5::platform::win {

namespace {

bool taken_as_is(const std::string &name) {
    if (name.empty() || name.size() > object_name_max || name.find('\0') != std::string::npos)
        return false;
    size_t rest = 0;
    for (const char *prefix : {"Global\\", "Local\\"}) {
        const std::string p = prefix;
        if (name.compare(0, p.size(), p) == 0) {
            rest = p.size();
            break;
        }
    }
    // rest < size refuses a bare "Global\" with nothing after it. Searching from rest allows only
    // the prefix's own backslash.
    return rest < name.size() && name.find('\\', rest) == std::string::npos;
}

}  // namespace

std::string mutex_object_name(const std::string &name, const char *name_space) {
    if (name_space == nullptr && taken_as_is(name))
        return name;
    std::string input = name_space != nullptr ? name_space : "";
    // The NUL separator keeps name space "a" with name "bc" apart from "ab" with "c".
    input.push_back('\0');
    input += name;
    unsigned char digest[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    // Twelve prefix characters plus forty hex digits give 52 bytes, well under object_name_max.
    std::string out = "Global\\r5mx-";
    char hex[3];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

}  // namespace r5::platform::win
