// Unsigned decimal numbers as the command line and the control socket give
// them: digits only, no sign, no spaces, a bounded count of digits.
#pragma once

#include <cstddef>
#include <string>

namespace r5::vtoken {

// Reads s, 1 to max_digits digits, into out. max_digits is at most 19, so
// the value never overflows. out is left alone on failure.
inline bool parse_decimal(const std::string &s, size_t max_digits, unsigned long &out) {
    if (s.empty() || s.size() > max_digits)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace r5::vtoken
