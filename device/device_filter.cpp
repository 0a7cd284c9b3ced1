// The device filter text and how it is split into its fields.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "device/device_manager.h"

namespace r5 {

const char device_filter_default[] = "r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d";

namespace {

constexpr size_t filter_copy_max = 1024;  // bytes of the text that are parsed

struct filter_text {
    std::mutex guard;
    char text[device_filter_max] = {};
    filter_text() { std::strncpy(text, device_filter_default, sizeof(text) - 1); }
};

filter_text &the_filter() {
    static filter_text *f = new filter_text;
    return *f;
}

// Splits text at sep: runs of separators count as one, empty fields are
// skipped, each field is cut to filter_field_max - 1 bytes, at most max_fields.
std::vector<std::string> split_fields(const std::string &text, char sep, size_t max_fields) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < text.size() && fields.size() < max_fields) {
        while (pos < text.size() && text[pos] == sep)
            ++pos;
        if (pos >= text.size())
            break;
        size_t end = text.find(sep, pos);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(pos, std::min(end - pos, filter_field_max - 1)));
        pos = end;
    }
    return fields;
}

}  // namespace

const char *device_filter_text() { return the_filter().text; }

void set_device_filter_text(const char *text) {
    filter_text &f = the_filter();
    std::lock_guard<std::mutex> g(f.guard);
    std::memset(f.text, 0, sizeof(f.text));
    if (text != nullptr)
        std::strncpy(f.text, text, sizeof(f.text) - 1);
}

std::vector<std::string> parse_hid_patterns(const std::string &list) {
    return split_fields(list, '|', filter_patterns_max);
}

device_filter parse_device_filter(const char *text) {
    device_filter f;
    if (text == nullptr)
        return f;
    std::string copy(text, strnlen(text, filter_copy_max));
    std::vector<std::string> fields = split_fields(copy, ',', 3);
    if (fields.size() < 2)
        return f;
    f.valid = true;
    f.disk_match = fields[0];
    f.second = fields[1];
    if (fields.size() > 2) {
        f.hid_list = fields[2];
        f.hid_patterns = parse_hid_patterns(fields[2]);
    }
    return f;
}

}  // namespace r5
