// list, info, retries: what is attached and what state it is in.
#include <cstring>

#include "commands.h"
#include "failure.h"
#include "quibex_api.h"
#include "report.h"
#include "token_session.h"

namespace r5tool {

// Hands the result of list_tokens to the report under the JSON key "tokens"; this command takes no
// options of its own beyond --json and --help.
int run_list(const invocation &inv) {
    inv.out->list("tokens", list_tokens());
    return exit_ok;
}

int run_info(const invocation &inv) {
    // The session is opened with login::none and a null PIN pointer, so reading device and user
    // information asks for no PIN.
    token_session s(choose_token(inv), login::none, nullptr);
    uint32_t kind = 0;
    // Zeroed so that any bytes the call leaves unwritten read as zero when field_text is later
    // given the whole buffer size.
    char firmware[QUIBEX_FIRMWARE_VERSION_SIZE] = {};
    uint32_t st = QuibexGetDeviceInfo(s.handle(), &kind, firmware);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot read the device information");
    UserInfo info;
    std::memset(&info, 0, sizeof info);
    st = QuibexGetUserInfo(s.handle(), &info);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot read the user information");
    uint32_t user_tries = s.tries_left(QUIBEX_PIN_USER);
    uint32_t admin_tries = s.tries_left(QUIBEX_PIN_ADMIN);

    report &out = *inv.out;
    out.value("uid", "uid", s.uid());
    // Any kind other than QUIBEX_DEVICE_HID is reported as "disk".
    out.value("kind", "kind", kind == QUIBEX_DEVICE_HID ? "hid" : "disk");
    out.value("firmware", "firmware", field_text(firmware, sizeof firmware));
    out.value("label", "label", field_text(info.label, sizeof info.label));
    // The first argument of each value is its JSON key, the second its label in text output.
    out.value("userTriesLeft", "user PIN tries left", user_tries);
    out.value("adminTriesLeft", "administrator PIN tries left", admin_tries);
    return exit_ok;
}

int run_retries(const invocation &inv) {
    // Same PIN-free session as info, but only the two tries_left readings are reported.
    token_session s(choose_token(inv), login::none, nullptr);
    uint32_t user_tries = s.tries_left(QUIBEX_PIN_USER);
    uint32_t admin_tries = s.tries_left(QUIBEX_PIN_ADMIN);
    inv.out->value("user", "user", user_tries);
    inv.out->value("admin", "admin", admin_tries);
    return exit_ok;
}

}  // namespace r5tool
