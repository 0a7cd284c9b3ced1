/*
 * Converts UTF-8 text to UTF-16. It first asks MultiByteToWideChar for the length, then fills a
 * string of that size.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

namespace r5::platform::windows {

std::wstring utf8_to_wide(const std::string &text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX))
        return std::wstring();
    const int len = static_cast<int>(text.size());
    // MB_ERR_INVALID_CHARS makes a malformed sequence fail with 0, which gives an empty result.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, &out[0], n) != n)
        return std::wstring();
    return out;
}

}  // namespace r5::platform::windows
