#include "plugin/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace r5::plugin {

namespace {

constexpr char default_code_page[] = "CP936";

std::string code_page_from_env(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] == '\0')
        return default_code_page;
    return value;
}

}  // namespace

std::string ansi_code_page()
{
    return code_page_from_env("R5_ANSI_CODEPAGE");
}

std::string oem_code_page()
{
    return code_page_from_env("R5_OEM_CODEPAGE");
}

bool convert_text(const std::string &from_code, const std::string &to_code, const std::string &in,
                  std::string &out)
{
    iconv_t cd = iconv_open(to_code.c_str(), from_code.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;

    // Four output bytes per input byte cover every conversion between
    // UTF-8 and the double-byte code pages; grow if a table needs more.
    std::vector<char> buf(in.size() * 4 + 16);
    char *src = const_cast<char *>(in.data());
    size_t src_left = in.size();
    size_t used = 0;
    bool ok = true;
    for (;;) {
        char *dst = buf.data() + used;
        size_t dst_left = buf.size() - used;
        size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        used = buf.size() - dst_left;
        if (rc != static_cast<size_t>(-1)) {
            // Flush any shift state.
            dst = buf.data() + used;
            dst_left = buf.size() - used;
            if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1))
                ok = false;
            used = buf.size() - dst_left;
            break;
        }
        if (errno == E2BIG) {
            buf.resize(buf.size() * 2);
            continue;
        }
        ok = false;  // EILSEQ or EINVAL: not convertible, or cut in the middle
        break;
    }
    iconv_close(cd);
    if (!ok)
        return false;
    out.assign(buf.data(), used);
    return true;
}

bool utf8_to_oem(const std::string &in, std::string &out)
{
    return convert_text("UTF-8", oem_code_page(), in, out);
}

bool ansi_to_utf8(const std::string &in, std::string &out)
{
    return convert_text(ansi_code_page(), "UTF-8", in, out);
}

}  // namespace r5::plugin
