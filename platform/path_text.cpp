// Text helpers for device path texts.
#include "platform/path_text.h"

#include <cstdio>

namespace r5::platform {

std::string lower_ascii(const std::string &text) {
    std::string out = text;
    // Only A to Z change; every other byte, including non-ASCII ones, stays as it is.
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains_any(const std::string &text, const std::vector<std::string> &patterns) {
    for (const std::string &p : patterns) {
        // Empty patterns are skipped, since an empty string would be found in every text.
        if (!p.empty() && text.find(p) != std::string::npos)
            return true;
    }
    return false;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string path_field(const std::string &raw, size_t max_len) {
    size_t begin = 0;
    size_t end = raw.size();
    // Blanks and NUL padding are trimmed at both ends before the length limit applies, so padding
    // never uses up max_len.
    while (begin < end && (is_blank(raw[begin]) || raw[begin] == '\0'))
        ++begin;
    while (end > begin && (is_blank(raw[end - 1]) || raw[end - 1] == '\0'))
        --end;

    std::string out;
    for (size_t i = begin; i < end && out.size() < max_len; ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        const bool printable = c > 0x20 && c < 0x7F;
        const bool separator = c == '#' || c == '/' || c == '\\' || c == '&';
        out.push_back(printable && !separator ? static_cast<char>(c) : '_');
    }
    return lower_ascii(out);
}

std::string hid_path_text(unsigned vendor, unsigned product, const std::string &node) {
    char head[48];
    // Masking to 16 bits keeps each id at exactly four hex digits. Vendor 0x1234 and product
    // 0xABCD give "hid#vid_1234&pid_abcd#".
    std::snprintf(head, sizeof head, "hid#vid_%04x&pid_%04x#", vendor & 0xFFFFu, product & 0xFFFFu);
    return lower_ascii(std::string(head) + node);
}

std::string disk_path_text(const std::string &vendor, const std::string &product, const std::string &rev,
                           const std::string &node) {
    // Vendor, product and revision are cut to 8, 16 and 4 characters. The node is appended as
    // given and only lowercased.
    return lower_ascii("usbstor#disk&ven_" + path_field(vendor, 8) + "&prod_" + path_field(product, 16) +
                       "&rev_" + path_field(rev, 4) + "#" + node);
}

std::string path_node(const std::string &path) {
    // The node is whatever follows the last '#'; a path with no '#' has none.
    const size_t hash = path.rfind('#');
    if (hash == std::string::npos)
        return "";
    std::string node = path.substr(hash + 1);
    // A text that does not start with "/dev/", or is exactly "/dev/", yields an empty string, as
    // does any failure below.
    if (node.compare(0, 5, "/dev/") != 0 || node.size() == 5)
        return "";
    // Only a plain node name below /dev: no further directories, no dots.
    for (size_t i = 5; i < node.size(); ++i) {
        const char c = node[i];
        // Only lowercase letters and digits pass. "/dev/hidraw3" is returned, while
        // "/dev/input/event1" or "/dev/../x" give "".
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok)
            return "";
    }
    return node;
}

}  // namespace r5::platform
