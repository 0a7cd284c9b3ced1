/*
 * Fills a UserInfo record field by field through put_field, in a local copy, so out changes only
 * when every field fits. field_text reads a field back without running past its end.
 */
#include "plugin/user_info.h"

#include <cstring>

#include "plugin/code_page.h"

namespace r5::plugin {

namespace {

// Converts (unless raw) and copies text with its zero into a field.
status_t put_field(const std::string &text, bool raw, char *field, size_t size) {
    std::string converted;
    if (raw) {
        converted = text;
    } else if (!utf8_to_oem(text, converted)) {
        return SAR_INDATAERR;
    }
    // An embedded zero is refused because field_text would cut the text there. A 10-byte field
    // takes at most 9 bytes of text.
    if (converted.size() + 1 > size || converted.find('\0') != std::string::npos)
        return SAR_INDATALENERR;
    std::memcpy(field, converted.data(), converted.size());
    field[converted.size()] = '\0';
    return SAR_OK;
}

}  // namespace

status_t build_user_info(const user_info_texts &texts, UserInfo &out) {
    // Zeroing first leaves every byte after each terminator as zero.
    UserInfo rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.openType = static_cast<int32_t>(texts.open_type);
    // A nonzero status ends the build at the first field that fails.
    if (status_t st = put_field(texts.label, false, rec.label, sizeof(rec.label)))
        return st;
    if (status_t st = put_field(texts.url, true, rec.Url, sizeof(rec.Url)))
        return st;
    if (status_t st = put_field(texts.company_name, false, rec.companyName, sizeof(rec.companyName)))
        return st;
    if (status_t st = put_field(texts.remarks, false, rec.remarks, sizeof(rec.remarks)))
        return st;
    if (status_t st = put_field(texts.tip, false, rec.Tip, sizeof(rec.Tip)))
        return st;
    out = rec;
    return SAR_OK;
}

std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace r5::plugin
