// user-info get, user-info set: the user-information record.
#include <cstddef>
#include <cstring>

#include "commands.h"
#include "failure.h"
#include "pin_source.h"
#include "quibex_api.h"
#include "report.h"
#include "token_session.h"

namespace r5tool {

namespace {

// Describes one fixed-size char array inside UserInfo by byte offset and size, so that show and
// run_user_info_set can handle every text field with one loop instead of naming each member.
struct text_field {
    const char *option;  // of user-info set
    const char *key;     // in JSON
    const char *label;   // in text
    size_t offset;
    size_t size;
    size_t max;  // longest text accepted by user-info set
};

// The label's max is its size minus one, so it always keeps a terminating NUL; the other fields
// may fill their whole array with no terminator, which is why every reader goes through field_text
// with the field's size.
const text_field text_fields[] = {
    {"label", "label", "label", offsetof(UserInfo, label), sizeof(UserInfo::label),
     sizeof(UserInfo::label) - 1},
    {"url", "url", "URL", offsetof(UserInfo, Url), sizeof(UserInfo::Url), sizeof(UserInfo::Url)},
    {"company", "companyName", "company", offsetof(UserInfo, companyName), sizeof(UserInfo::companyName),
     sizeof(UserInfo::companyName)},
    {"remarks", "remarks", "remarks", offsetof(UserInfo, remarks), sizeof(UserInfo::remarks),
     sizeof(UserInfo::remarks)},
    {"tip", "tip", "tip", offsetof(UserInfo, Tip), sizeof(UserInfo::Tip), sizeof(UserInfo::Tip)},
};

// Byte arithmetic from the start of the record; it only points at a field for offsets taken with
// offsetof on UserInfo, as in text_fields.
char *field_of(UserInfo &info, const text_field &f) { return reinterpret_cast<char *>(&info) + f.offset; }

UserInfo read_record(const token_session &s) {
    UserInfo info;
    // Cleared first so that the record holds defined bytes wherever the call does not write.
    std::memset(&info, 0, sizeof info);
    uint32_t st = QuibexGetUserInfo(s.handle(), &info);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot read the user information");
    return info;
}

void show(report &out, UserInfo &info) {
    out.value("openType", "open type", static_cast<Json::Int>(info.openType));
    for (const text_field &f : text_fields)
        out.value(f.key, f.label, field_text(field_of(info, f), f.size));
}

}  // namespace

int run_user_info_get(const invocation &inv) {
    token_session s(choose_token(inv), login::none, nullptr);
    UserInfo info = read_record(s);
    show(*inv.out, info);
    return exit_ok;
}

int run_user_info_set(const invocation &inv) {
    // This first pass only checks lengths and NUL bytes, before any PIN is read or the token
    // opened, so a bad value fails without prompting for the administrator PIN.
    bool any = inv.value("open-type") != nullptr;
    for (const text_field &f : text_fields) {
        const std::string *v = inv.value(f.option);
        if (v == nullptr)
            continue;
        any = true;
        if (v->size() > f.max)
            throw bad_data("--" + std::string(f.option) + " is " + std::to_string(v->size()) +
                           " bytes; at most " + std::to_string(f.max) + " fit");
        if (std::memchr(v->data(), '\0', v->size()) != nullptr)
            throw bad_data("--" + std::string(f.option) + " holds a NUL byte");
    }
    if (!any)
        throw usage_error("user-info set: give at least one field to change\n"
                          "Try 'r5tool user-info set --help'.");
    // Parsed before the PIN is read, so a malformed number also fails early; the fallback 0 is
    // never written, because openType is only set when --open-type was given.
    uint32_t open_type = inv.number("open-type", 0, 0, INT32_MAX);

    std::string uid = choose_token(inv);
    secret pin = read_pin(inv, pin_kind::admin);
    token_session s(uid, login::admin, &pin);
    // The current record is read back first, so fields not given on the command line keep their
    // values when the whole record is written.
    UserInfo info = read_record(s);
    if (inv.value("open-type") != nullptr)
        info.openType = static_cast<int32_t>(open_type);
    for (const text_field &f : text_fields) {
        const std::string *v = inv.value(f.option);
        if (v == nullptr)
            continue;
        char *field = field_of(info, f);
        // The whole field is cleared before copying, so no tail of a longer old value survives:
        // replacing "accounts" with "ops" leaves "ops" followed by zeros. The copy fits because
        // the first pass held each value to its field's max, which is at most its size.
        std::memset(field, 0, f.size);
        std::memcpy(field, v->data(), v->size());
    }
    uint32_t st = QuibexSetUserInfo(s.handle(), info);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot write the user information");
    inv.out->note("user information written");
    // Shows the record as this command built it, not a fresh read from the token.
    show(*inv.out, info);
    return exit_ok;
}

}  // namespace r5tool
