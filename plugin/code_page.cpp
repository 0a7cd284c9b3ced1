// Which code pages are in effect, and the two conversions the JSON layer
// uses; the conversion itself is the platform's (code_page_iconv.cpp,
// platform/windows/code_page.cpp).
#include "plugin/code_page.h"

#include <cstdlib>

namespace r5::plugin {

namespace {

std::string code_page_from_env(const char *name, bool oem) {
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] == '\0')
        return platform_code_page(oem);
    return value;
}

}  // namespace

std::string ansi_code_page() { return code_page_from_env("R5_ANSI_CODEPAGE", false); }

std::string oem_code_page() { return code_page_from_env("R5_OEM_CODEPAGE", true); }

bool utf8_to_oem(const std::string &in, std::string &out) {
    return convert_text("UTF-8", oem_code_page(), in, out);
}

bool ansi_to_utf8(const std::string &in, std::string &out) {
    return convert_text(ansi_code_page(), "UTF-8", in, out);
}

}  // namespace r5::plugin
