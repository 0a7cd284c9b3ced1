// Applications and PINs.
#include <cstring>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command/ops_common.h"
#include "command/pin_protect.h"
#include "crypto/sm4.h"

namespace r5 {

namespace {

constexpr size_t open_application_reply = 10;

bool valid_pin_type(uint32_t pin_type) { return pin_type == 0 || pin_type == 1; }

// "GenRandom" for 8 bytes into the first half of ch; a status code.
status_t fresh_challenge(device_handle *dev, challenge &ch) {
    gm_command cmd = cmd_gen_random(0, 8);
    return run_status(cmd, run_command(dev, cmd, ch.bytes, 8, nullptr, 8));
}

// What GetPinInfo says of one PIN.
struct pin_state {
    uint32_t max = 0;
    uint32_t left = 0;
    uint32_t is_default = 0;
};

status_t read_pin_state(device_handle *dev, const application_handle *app, uint32_t pin_type,
                        pin_state *out) {
    gm_command cmd = cmd_get_pin_info(app->application_id, static_cast<uint8_t>(pin_type));
    uint8_t reply[3] = {};
    const run_result rr = run_command(dev, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    out->max = reply[0];
    out->left = reply[1];
    out->is_default = reply[2];
    return SAR_OK;
}

}  // namespace

application_handle *open_application_named(device_handle *dev, const uint8_t *name, size_t len,
                                           status_t *status) {
    gm_command cmd = cmd_open_application(name, len);
    uint8_t reply[open_application_reply] = {};
    const run_result rr = run_command(dev, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_result::ok) {
        *status = run_status(cmd, rr);
        return nullptr;
    }
    auto *app = new application_handle;
    std::memcpy(app->name, name, len < application_name_max ? len : application_name_max - 1);
    std::memcpy(&app->open_values[0], reply + 0, 4);
    std::memcpy(&app->open_values[1], reply + 4, 4);
    app->application_id = static_cast<uint16_t>(get_be16(reply + 8));
    dev->applications.append(app);
    *status = SAR_OK;
    return app;
}

status_t gm_open_application(device_handle *dev, application_handle **out) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || found->opened == 0 || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    status_t status = SAR_OK;
    application_handle *app =
        open_application_named(found, reinterpret_cast<const uint8_t *>(product_application_name),
                               std::strlen(product_application_name), &status);
    if (app == nullptr)
        return status;
    *out = app;
    return SAR_OK;
}

status_t gm_close_application(application_handle *app) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    gm_command cmd = cmd_close_application(app->application_id);
    const status_t st = run_simple(dev, cmd);
    if (st != SAR_OK)
        return st;
    dev->applications.drop(app);
    return SAR_OK;
}

status_t gm_mark_application(application_handle *app) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    if (find_application(app) == nullptr)
        return R5_FAIL(SAR_FAIL);
    app->open = 0;
    return SAR_OK;
}

status_t gm_get_challenge16(application_handle *app, uint8_t out[16]) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_gen_random(1, 16);
    uint8_t bytes[16] = {};
    const run_result rr = run_command(dev, cmd, bytes, sizeof(bytes), nullptr, sizeof(bytes));
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    std::memcpy(out, bytes, sizeof(bytes));
    return SAR_OK;
}

status_t gm_get_pin_info(application_handle *app, uint32_t pin_type, uint32_t *max_retries,
                         uint32_t *remaining, uint32_t *default_pin) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (!valid_pin_type(pin_type) || max_retries == nullptr || remaining == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    pin_state state;
    const status_t st = read_pin_state(dev, app, pin_type, &state);
    if (st != SAR_OK)
        return st;
    *max_retries = state.max;
    *remaining = state.left;
    if (default_pin != nullptr)
        *default_pin = state.is_default;
    return SAR_OK;
}

namespace {

// Challenge and VerifyPin for pin; sets the verified flag on success.
//
// A proof whose reply was lost is never sent again (its challenge is
// spent). The token's PIN information tells what became of it: a proof that
// failed took a try (the tries left are below the maximum, since a proof
// that holds gives them all back), and then the PIN status rule applies to
// what is left; otherwise the PIN is proved once more with a fresh
// challenge, which for the right PIN costs nothing whatever became of the
// first proof.
status_t verify_pin_once(device_handle *dev, application_handle *app, uint32_t pin_type, const char *pin,
                         uint32_t *retries, challenge &ch) {
    const pin_copy copy = copy_pin(pin, verify_pin_max);
    secret_array<16> key;
    pin_key(copy, copy.length > pin_hash_min ? copy.length : pin_hash_min, key.data());
    for (int proof = 0;; ++proof) {
        status_t st = fresh_challenge(dev, ch);
        if (st != SAR_OK)
            return st;
        const secret_bytes block = protected_block(ch.bytes, 8, key.data());
        gm_command cmd = cmd_verify_pin(app->application_id, static_cast<uint8_t>(pin_type), block);
        const run_result rr = run_command(dev, cmd, nullptr, exchange_reply_max, nullptr);
        if (rr == run_result::ok) {
            app->verified = 1;
            return SAR_OK;
        }
        if (!outcome_unknown(cmd, rr) || proof > 0)
            return pin_status(cmd, rr, retries);
        pin_state now;
        st = read_pin_state(dev, app, pin_type, &now);
        if (st != SAR_OK)
            return st;
        if (now.left < now.max)
            return pin_status_for_retries(now.left, retries);
    }
}

// The protected block of new_pin and its MAC under the challenge and the key
// of the PIN that proves the change.
void protect_new_pin(const pin_copy &proving, const pin_copy &new_pin, const challenge &ch,
                     secret_bytes &block, uint8_t mac[4]) {
    secret_array<16> key;
    pin_key(proving, pin_hash_min, key.data());
    block = protected_block(new_pin.bytes, new_pin.length, key.data());
    crypto::sm4_mac(new_pin.length, ch.bytes, key.data(), new_pin.bytes, mac);
}

// What the token tells of a PIN command whose reply was lost, from the PIN
// information before and after it: the PIN that proves the command (prover)
// and the PIN the command sets (target, the same for ChangePin).
//
// - The prover has fewer tries than before: the token refused the proof,
//   nothing changed; the PIN status rule applies to the tries left.
// - The target's tries came back, or its default-PIN flag went: the new
//   PIN holds (0).
// - Nothing moved although a success would have shown (the target had
//   lost tries or still had its default PIN): the command did not take
//   effect, the old PIN holds (0x0A000001; 0x0A000025 when the prover is
//   locked, which the token answers without changing anything).
// - Otherwise the token cannot tell: 0x0A000002, the PIN is the old or the
//   new one.
struct pin_change_view {
    pin_state prover_before, prover_after;
    pin_state target_before, target_after;
};

status_t settle_pin_change(const pin_change_view &v, uint32_t *retries) {
    if (v.prover_after.left < v.prover_before.left)
        return pin_status_for_retries(v.prover_after.left, retries);
    const bool tries_back = v.target_after.left > v.target_before.left;
    const bool default_gone = v.target_before.is_default != 0 && v.target_after.is_default == 0;
    if (tries_back || default_gone)
        return SAR_OK;
    if (v.prover_after.left == 0)
        return R5_FAIL(SAR_PIN_LOCKED);
    const bool would_show = v.target_before.left < v.target_before.max || v.target_before.is_default != 0;
    return would_show ? SAR_FAIL : SAR_OUTCOME_UNKNOWN;
}

// Runs a command that changes a PIN (prover_type proves it, target_type is
// set by it); a failure reports the tries left. Reads the PIN information
// before it, so that a lost reply can be settled with what the token says
// after it.
status_t run_pin_change(device_handle *dev, const application_handle *app, uint32_t prover_type,
                        uint32_t target_type, gm_command &cmd, uint32_t *retries) {
    // Both PINs' information (one read when the command proves the PIN it
    // changes).
    auto read_both = [&](pin_state *prover, pin_state *target) {
        status_t st = read_pin_state(dev, app, prover_type, prover);
        if (st != SAR_OK || target_type == prover_type) {
            *target = *prover;
            return st;
        }
        return read_pin_state(dev, app, target_type, target);
    };
    pin_change_view v;
    status_t st = read_both(&v.prover_before, &v.target_before);
    if (st != SAR_OK)
        return st;
    const run_result rr = run_command(dev, cmd, nullptr, exchange_reply_max, nullptr);
    if (rr == run_result::ok || !outcome_unknown(cmd, rr))
        return pin_status(cmd, rr, retries);
    st = read_both(&v.prover_after, &v.target_after);
    if (st != SAR_OK)
        return st == SAR_DEVICE_REMOVED ? st : SAR_OUTCOME_UNKNOWN;
    return settle_pin_change(v, retries);
}

constexpr uint32_t admin_pin_type = 0;
constexpr uint32_t user_pin_type = 1;

}  // namespace

status_t gm_verify_pin(application_handle *app, uint32_t pin_type, const char *pin, uint32_t *retries) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (!valid_pin_type(pin_type) || pin == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    challenge ch;
    return verify_pin_once(dev, app, pin_type, pin, retries, ch);
}

status_t gm_change_pin(application_handle *app, uint32_t pin_type, const char *old_pin, const char *new_pin,
                       uint32_t *retries) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (!valid_pin_type(pin_type) || old_pin == nullptr || new_pin == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    if (strnlen(new_pin, change_pin_new_max + 1) > change_pin_new_max)
        return R5_FAIL(SAR_INVALIDPARAMERR);  // its protected block would not fit the command
    challenge ch;
    status_t st = verify_pin_once(dev, app, pin_type, old_pin, retries, ch);
    if (st != SAR_OK)
        return st;
    st = fresh_challenge(dev, ch);  // overwrites the first 8 bytes
    if (st != SAR_OK)
        return st;
    secret_bytes block;
    secret_array<4> mac;
    protect_new_pin(copy_pin(old_pin, pin_buffer_size), copy_pin(new_pin, change_pin_new_max), ch, block,
                    mac.data());
    gm_command cmd = cmd_change_pin(app->application_id, static_cast<uint8_t>(pin_type), block, mac.data());
    return run_pin_change(dev, app, pin_type, pin_type, cmd, retries);
}

status_t gm_unblock_pin(application_handle *app, const char *admin_pin, const char *new_user_pin,
                        uint32_t *retries) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (admin_pin == nullptr || new_user_pin == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    if (strnlen(new_user_pin, unblock_pin_max + 1) > unblock_pin_max)
        return R5_FAIL(SAR_INVALIDPARAMERR);  // would be cut short on its way to the token
    challenge ch;
    const status_t st = fresh_challenge(dev, ch);
    if (st != SAR_OK)
        return st;
    secret_bytes block;
    secret_array<4> mac;
    protect_new_pin(copy_pin(admin_pin, unblock_pin_max), copy_pin(new_user_pin, unblock_pin_max), ch, block,
                    mac.data());
    gm_command cmd = cmd_unblock_pin(app->application_id, block, mac.data());
    return run_pin_change(dev, app, admin_pin_type, user_pin_type, cmd, retries);
}

status_t gm_remote_unblock_pin(application_handle *app, const uint8_t response[20], uint32_t *retries) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (response == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_remote_unblock_pin(app->application_id, response);
    return run_pin_change(dev, app, admin_pin_type, user_pin_type, cmd, retries);
}

#ifdef R5_HOST_BUILD
status_t gm_get_app_extended_info(application_handle *app, uint8_t *b0, uint8_t *b1, uint8_t *b2, uint8_t *b3,
                                  uint32_t *value) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (b0 == nullptr || b1 == nullptr || b2 == nullptr || b3 == nullptr || value == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_get_app_extended_info(app->application_id);
    uint8_t reply[8] = {};
    const run_result rr = run_command(dev, cmd, reply, sizeof(reply), nullptr);
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    *b0 = reply[0];
    *b1 = reply[1];
    *b2 = reply[2];
    *b3 = reply[3];
    std::memcpy(value, reply + 4, 4);
    return SAR_OK;
}
#endif

}  // namespace r5
