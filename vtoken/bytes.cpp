// Hexadecimal text for the state file, the transcript and the options.
#include "bytes.h"

namespace r5::vtoken {

std::string to_hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, so 0xA5 becomes "a5".
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0x0F]);
    }
    return s;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character, including whitespace, gives -1 and makes from_hex fail; both letter
    // cases are accepted.
    return -1;
}
}  // namespace

bool from_hex(const std::string &text, bytes &out) {
    out.clear();
    // Odd-length text fails with out empty; a bad digit later fails with the bytes decoded before
    // it left in out.
    if (text.size() % 2 != 0)
        return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return true;
}

}  // namespace r5::vtoken
