// Code-page conversion on Linux, through iconv.
#include <iconv.h>

#include <cerrno>
#include <vector>

#include "plugin/code_page.h"

namespace r5::plugin {

std::string platform_code_page(bool) { return "CP936"; }

bool convert_text(const std::string &from_code, const std::string &to_code, const std::string &in,
                  std::string &out) {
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

}  // namespace r5::plugin
