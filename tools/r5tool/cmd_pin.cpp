// verify, change-pin, unblock: the PINs.
#include "commands.h"
#include "failure.h"
#include "pin_source.h"
#include "quibex_api.h"
#include "report.h"
#include "token_session.h"

namespace r5tool {

int run_verify(const invocation &inv) {
    bool admin = inv.flag("admin");
    std::string uid = choose_token(inv);
    secret pin = read_pin(inv, admin ? pin_kind::admin : pin_kind::user);
    token_session s(uid, admin ? login::admin : login::user, &pin);
    inv.out->note(admin ? "administrator PIN verified" : "user PIN verified");
    inv.out->json_only("verified", admin ? "admin" : "user");
    return exit_ok;
}

int run_change_pin(const invocation &inv) {
    bool admin = inv.flag("admin");
    uint32_t type = admin ? QUIBEX_PIN_ADMIN : QUIBEX_PIN_USER;
    std::string uid = choose_token(inv);
    secret old_pin = read_pin(inv, admin ? pin_kind::admin : pin_kind::user);
    secret new_pin = read_pin(inv, pin_kind::new_pin);
    token_session s(uid, login::none, nullptr);
    uint32_t st = QuibexChangePwd(s.handle(), type, old_pin.c_str(), new_pin.c_str());
    if (st != QUIBEX_OK)
        fail_with_pin_status(st, admin ? "cannot change the administrator PIN" : "cannot change the user PIN",
                             &s, uid, type);
    inv.out->note(admin ? "administrator PIN changed" : "user PIN changed");
    inv.out->json_only("changed", admin ? "admin" : "user");
    return exit_ok;
}

int run_unblock(const invocation &inv) {
    std::string uid = choose_token(inv);
    secret admin_pin = read_pin(inv, pin_kind::admin);
    secret new_pin = read_pin(inv, pin_kind::new_pin);
    token_session s(uid, login::none, nullptr);
    uint32_t st = QuibexUnlockPwd(s.handle(), admin_pin.c_str(), new_pin.c_str());
    if (st != QUIBEX_OK)
        fail_with_pin_status(st, "cannot unblock the user PIN", &s, uid, QUIBEX_PIN_ADMIN);
    inv.out->note("user PIN set and unblocked");
    inv.out->json_only("unblocked", "user");
    return exit_ok;
}

}  // namespace r5tool
