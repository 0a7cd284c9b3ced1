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

// "GenRandom" for 8 bytes into the first half of ch.
int fresh_challenge(device_base *dev, challenge &ch) {
    gm_command cmd = cmd_gen_random(0, 8);
    return run_command(dev, cmd, ch.bytes, 8, nullptr, 8);
}

}  // namespace

application_handle *open_application_named(device_handle *dev, const uint8_t *name, size_t len,
                                           status_t *status) {
    gm_command cmd = cmd_open_application(name, len);
    uint8_t reply[open_application_reply] = {};
    const int rr = run_command(dev->device, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_ok) {
        *status = run_status(rr);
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
    device_handle *found = find_device(dev);
    if (found == nullptr || found->opened == 0 || out == nullptr)
        return SAR_INVALIDPARAMERR;
    status_t status = SAR_OK;
    application_handle *app = open_application_named(
        found, reinterpret_cast<const uint8_t *>(product_application_name), std::strlen(product_application_name),
        &status);
    if (app == nullptr)
        return status;
    *out = app;
    return SAR_OK;
}

status_t gm_close_application(application_handle *app) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    gm_command cmd = cmd_close_application(app->application_id);
    const status_t st = run_simple(dev->device, cmd);
    if (st != SAR_OK)
        return st;
    dev->applications.drop(app);
    return SAR_OK;
}

status_t gm_mark_application(application_handle *app) {
    command_lock guard;
    if (find_application(app) == nullptr)
        return SAR_FAIL;
    app->open = 0;
    return SAR_OK;
}

status_t gm_get_challenge16(application_handle *app, uint8_t out[16]) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (out == nullptr)
        return SAR_INVALIDPARAMERR;
    gm_command cmd = cmd_gen_random(1, 16);
    uint8_t bytes[16] = {};
    const int rr = run_command(dev->device, cmd, bytes, sizeof(bytes), nullptr, sizeof(bytes));
    if (rr != run_ok)
        return run_status(rr);
    std::memcpy(out, bytes, sizeof(bytes));
    return SAR_OK;
}

status_t gm_get_pin_info(application_handle *app, uint32_t pin_type, uint32_t *max_retries,
                         uint32_t *remaining, uint32_t *default_pin) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(pin_type) || max_retries == nullptr || remaining == nullptr)
        return SAR_INVALIDPARAMERR;
    gm_command cmd = cmd_get_pin_info(app->application_id, static_cast<uint8_t>(pin_type));
    uint8_t reply[3] = {};
    const int rr = run_command(dev->device, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_ok)
        return run_status(rr);
    *max_retries = reply[0];
    *remaining = reply[1];
    if (default_pin != nullptr)
        *default_pin = reply[2];
    return SAR_OK;
}

namespace {

// Challenge and VerifyPin for pin; sets the verified flag on success.
status_t verify_pin_once(device_handle *dev, application_handle *app, uint32_t pin_type, const char *pin,
                         uint32_t *retries, challenge &ch) {
    const int rc = fresh_challenge(dev->device, ch);
    if (rc != run_ok)
        return run_status(rc);
    const pin_copy copy = copy_pin(pin, verify_pin_max);
    uint8_t key[16];
    pin_key(copy, copy.length > pin_hash_min ? copy.length : pin_hash_min, key);
    const std::vector<uint8_t> block = protected_block(ch.bytes, 8, key);
    gm_command cmd = cmd_verify_pin(app->application_id, static_cast<uint8_t>(pin_type), block);
    const int rr = run_command(dev->device, cmd, nullptr, exchange_reply_max, nullptr);
    if (rr != run_ok)
        return pin_status(rr, retries);
    app->verified = 1;
    return SAR_OK;
}

// The protected block of new_pin and its MAC under the challenge and the key
// of the PIN that proves the change.
void protect_new_pin(const pin_copy &proving, const pin_copy &new_pin, const challenge &ch,
                     std::vector<uint8_t> &block, uint8_t mac[4]) {
    uint8_t key[16];
    pin_key(proving, pin_hash_min, key);
    block = protected_block(new_pin.bytes, new_pin.length, key);
    crypto::sm4_mac(new_pin.length, ch.bytes, key, new_pin.bytes, mac);
}

// Runs a command that changes a PIN; a failure reports the tries left.
status_t run_pin_change(device_base *dev, gm_command &cmd, uint32_t *retries) {
    return pin_status(run_command(dev, cmd, nullptr, exchange_reply_max, nullptr), retries);
}

}  // namespace

status_t gm_verify_pin(application_handle *app, uint32_t pin_type, const char *pin, uint32_t *retries) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(pin_type) || pin == nullptr)
        return SAR_INVALIDPARAMERR;
    challenge ch;
    return verify_pin_once(dev, app, pin_type, pin, retries, ch);
}

status_t gm_change_pin(application_handle *app, uint32_t pin_type, const char *old_pin, const char *new_pin,
                       uint32_t *retries) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(pin_type) || old_pin == nullptr || new_pin == nullptr)
        return SAR_INVALIDPARAMERR;
    if (strnlen(new_pin, change_pin_new_max + 1) > change_pin_new_max)
        return SAR_INVALIDPARAMERR;  // its protected block would not fit the command
    challenge ch;
    status_t st = verify_pin_once(dev, app, pin_type, old_pin, retries, ch);
    if (st != SAR_OK)
        return st;
    const int rc = fresh_challenge(dev->device, ch);  // overwrites the first 8 bytes
    if (rc != run_ok)
        return run_status(rc);
    std::vector<uint8_t> block;
    uint8_t mac[4];
    protect_new_pin(copy_pin(old_pin, pin_buffer_size), copy_pin(new_pin, change_pin_new_max), ch, block,
                    mac);
    gm_command cmd = cmd_change_pin(app->application_id, static_cast<uint8_t>(pin_type), block, mac);
    return run_pin_change(dev->device, cmd, retries);
}

status_t gm_unblock_pin(application_handle *app, const char *admin_pin, const char *new_user_pin,
                        uint32_t *retries) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (admin_pin == nullptr || new_user_pin == nullptr)
        return SAR_INVALIDPARAMERR;
    if (strnlen(new_user_pin, unblock_pin_max + 1) > unblock_pin_max)
        return SAR_INVALIDPARAMERR;  // would be cut short on its way to the token
    challenge ch;
    const int rc = fresh_challenge(dev->device, ch);
    if (rc != run_ok)
        return run_status(rc);
    std::vector<uint8_t> block;
    uint8_t mac[4];
    protect_new_pin(copy_pin(admin_pin, unblock_pin_max), copy_pin(new_user_pin, unblock_pin_max), ch,
                    block, mac);
    gm_command cmd = cmd_unblock_pin(app->application_id, block, mac);
    return run_pin_change(dev->device, cmd, retries);
}

status_t gm_remote_unblock_pin(application_handle *app, const uint8_t response[20], uint32_t *retries) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (response == nullptr)
        return SAR_INVALIDPARAMERR;
    gm_command cmd = cmd_remote_unblock_pin(app->application_id, response);
    return run_pin_change(dev->device, cmd, retries);
}

#ifdef R5_HOST_BUILD
status_t gm_get_app_extended_info(application_handle *app, uint8_t *b0, uint8_t *b1, uint8_t *b2, uint8_t *b3,
                                  uint32_t *value) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (b0 == nullptr || b1 == nullptr || b2 == nullptr || b3 == nullptr || value == nullptr)
        return SAR_INVALIDPARAMERR;
    gm_command cmd = cmd_get_app_extended_info(app->application_id);
    uint8_t reply[8] = {};
    const int rr = run_command(dev->device, cmd, reply, sizeof(reply), nullptr);
    if (rr != run_ok)
        return run_status(rr);
    *b0 = reply[0];
    *b1 = reply[1];
    *b2 = reply[2];
    *b3 = reply[3];
    std::memcpy(value, reply + 4, 4);
    return SAR_OK;
}
#endif

}  // namespace r5
