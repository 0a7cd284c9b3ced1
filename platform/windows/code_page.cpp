// Code-page conversion on Windows, through UTF-16 with MultiByteToWideChar
// and WideCharToMultiByte. Input that is not valid in its code page, and
// characters the target code page cannot hold, fail the conversion instead
// of being replaced.
#include "plugin/code_page.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace r5::plugin {

namespace {

// Casting to unsigned char before toupper keeps bytes above 0x7F from being passed as negative
// values. This makes name matching case-insensitive.
std::string upper(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The five-digit bound keeps atoi within UINT. The empty check makes a bare "CP" or "IBM" return
// false rather than 0.
bool all_digits(const std::string &text) {
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The code page number for a name as iconv spells it, or 0.
UINT code_page_number(const std::string &name) {
    const std::string n = upper(name);
    if (n == "UTF-8" || n == "UTF8")
        return CP_UTF8;
    if (n == "GBK" || n == "GB2312" || n == "EUC-CN")
        return 936;
    if (n == "BIG5")
        return 950;
    if (n == "SHIFT_JIS" || n == "SJIS")
        return 932;
    if (n == "EUC-KR")
        return 949;
    if (n == "ASCII" || n == "US-ASCII")
        return 20127;
    if (n == "ISO-8859-1" || n == "LATIN1")
        return 28591;
    // The prefix is stripped and the digits are parsed, so "cp1252" gives 1252, "Windows-1251"
    // gives 1251 and "ibm437" gives 437. "CPX" falls through to the next checks.
    for (const char *prefix : {"CP", "WINDOWS-", "IBM"}) {
        const std::string p = prefix;
        if (n.compare(0, p.size(), p) == 0 && all_digits(n.substr(p.size())))
            return static_cast<UINT>(std::atoi(n.c_str() + p.size()));
    }
    // A bare number is taken as the code page itself, so "65001" gives 65001.
    if (all_digits(n))
        return static_cast<UINT>(std::atoi(n.c_str()));
    return 0;
}

// The first call only measures the UTF-16 length; the second fills the buffer. With
// MB_ERR_INVALID_CHARS, a byte sequence that is invalid in cp makes the call return 0, which fails
// here.
bool to_utf16(UINT cp, const std::string &in, std::wstring *out) {
    const int n =
        MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0)
        return false;
    out->assign(static_cast<size_t>(n), L'\0');
    return MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), &(*out)[0],
                               n) == n;
}

bool from_utf16(UINT cp, const std::wstring &in, std::string *out) {
    // UTF-8 takes no default character; it refuses lone surrogates instead.
    const bool utf8 = cp == CP_UTF8;
    // WC_NO_BEST_FIT_CHARS stops lookalike substitutions, so an unmappable character takes the
    // default character and sets used_default. For UTF-8, the used-default pointer must be null.
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL *used = utf8 ? nullptr : &used_default;
    const int n =
        WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, used);
    // used_default is already set by the sizing pass, so an unmappable character fails before any
    // buffer is allocated.
    if (n <= 0 || used_default)
        return false;
    out->assign(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), &(*out)[0], n, nullptr,
                            used) != n)
        return false;
    return !used_default;
}

}  // namespace

// Yields a name such as "CP1252", which code_page_number parses back to its number.
std::string platform_code_page(bool oem) { return "CP" + std::to_string(oem ? GetOEMCP() : GetACP()); }

bool convert_text(const std::string &from_code, const std::string &to_code, const std::string &in,
                  std::string &out) {
    const UINT from = code_page_number(from_code);
    const UINT to = code_page_number(to_code);
    // IsValidCodePage rejects numbers that parse but are not installed code pages, such as 99999.
    if (from == 0 || to == 0 || !IsValidCodePage(from) || !IsValidCodePage(to))
        return false;
    // Keeps the size within the int that the conversion calls take.
    if (in.size() > 0x3FFFFFFF)
        return false;
    // Handled here because MultiByteToWideChar returns 0 for empty input, which to_utf16 would
    // report as failure.
    if (in.empty()) {
        out.clear();
        return true;
    }
    std::wstring wide;
    std::string result;
    if (!to_utf16(from, in, &wide) || !from_utf16(to, wide, &result))
        return false;
    // out is written only on success; any failure leaves the caller's string as it was.
    out = std::move(result);
    return true;
}

}  // namespace r5::plugin
