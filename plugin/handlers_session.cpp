// Handlers for listing, opening and closing tokens, their PINs, the version,
// the last status and the adapter fingerprint.
#include <cstring>
#include <string>

#include "api/quibex_api.h"
#include "api/token_list.h"
#include "plugin/adapter_fingerprint.h"
#include "plugin/handlers.h"

namespace r5::plugin {

status_t check_handle(void *handle) {
    // A null handle is refused before entry_valid is consulted, so entry_valid only ever receives
    // a non-null pointer.
    if (handle == nullptr || !api::entry_valid(handle))
        return SAR_INVALIDHANDLEERR;
    return SAR_OK;
}

// The stored last status becomes this request's own status, and no output member is written.
status_t handle_get_last_error(request_context &) { return api::last_error(); }

status_t handle_get_version(request_context &ctx) {
    char version[16] = {0};
    status_t st = QuibexGetVersion(version);
    if (st == SAR_OK)
        ctx.out.set_text("outData", std::string(version, strnlen(version, sizeof(version))));
    return st;
}

status_t handle_find_device(request_context &ctx) {
    uint32_t count = 0;
    status_t st = QuibexFindDevice(&count);
    // devCount is written even when the search fails. It is the only output member that any
    // handler sets whatever the status.
    ctx.out.set_integer("devCount", count);
    return st;
}

status_t handle_get_uid(request_context &ctx) {
    uint32_t index = 0;
    if (!ctx.in.read_number("keyIndex", index))
        return SAR_INVALIDPARAMERR;
    char uid[512] = {0};
    // The export takes a signed index: values past 2^31 read as negative
    // and are refused there as indexes below 1.
    status_t st = QuibexGetUID(static_cast<int32_t>(index), uid);
    std::string text = st == SAR_OK ? std::string(uid, strnlen(uid, sizeof(uid))) : std::string();
    // The UID is stored with a null handle, which clears an existing entry for that UID or appends
    // a new one. When the export fails, the text is empty, so the entry goes under the empty
    // string.
    ctx.table.store(text, nullptr);
    if (st == SAR_OK)
        ctx.out.set_text("outData", text);
    return st;
}

status_t handle_open(request_context &ctx) {
    std::string uid, password;
    uint32_t type = 0;
    if (!ctx.in.read_text("keyUID", uid) || !ctx.in.read_text("passWd", password) ||
        !ctx.in.read_number("passWdType", type))
        return SAR_INVALIDPARAMERR;
    // Any valid handle is closed first. The handle is then cleared and update set before the open,
    // so a failed open leaves null, not the closed handle, as the value the table receives.
    if (ctx.handle != nullptr && api::entry_valid(ctx.handle))
        api::close_entry(ctx.handle);
    ctx.handle = nullptr;
    ctx.update = true;
    void *opened = nullptr;
    status_t st = QuibexOpen(uid.c_str(), password.c_str(), type, &opened);
    ctx.handle = opened;
    return st;
}

status_t handle_close(request_context &ctx) {
    // A null handle counts as nothing to close. update is never set here, so closing does not
    // write the table.
    if (ctx.handle == nullptr)
        return SAR_OK;
    if (!api::entry_valid(ctx.handle))
        return SAR_INVALIDHANDLEERR;
    api::close_entry(ctx.handle);
    return SAR_OK;
}

status_t handle_change_pwd(request_context &ctx) {
    std::string old_pin, new_pin;
    uint32_t type = 0;
    if (!ctx.in.read_text("oldUpin", old_pin) || !ctx.in.read_text("newUpin", new_pin) ||
        !ctx.in.read_number("passWdType", type))
        return SAR_INVALIDPARAMERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    return QuibexChangePwd(ctx.handle, type, old_pin.c_str(), new_pin.c_str());
}

status_t handle_pwd_retry_count(request_context &ctx) {
    uint32_t type = 0;
    if (!ctx.in.read_number("passWdType", type))
        return SAR_INVALIDPARAMERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    // The token must have an application opened in its entry; otherwise the call returns
    // SAR_NOT_OPENED without asking the token.
    if (!api::entry_has_application(ctx.handle))
        return SAR_NOT_OPENED;
    uint32_t retries = 0;
    status_t st = QuibexPwdRetryCount(ctx.handle, type, &retries);
    if (st == SAR_OK)
        ctx.out.set_integer("pwdRetryCount", retries);
    return st;
}

status_t handle_unlock_pwd(request_context &ctx) {
    std::string user_pin, admin_pin;
    if (!ctx.in.read_text("UserPin", user_pin) || !ctx.in.read_text("SuperPin", admin_pin))
        return SAR_INVALIDPARAMERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    if (!api::entry_has_application(ctx.handle))
        return SAR_NOT_OPENED;
    // The export takes the administrator PIN first, which is the reverse of the order the members
    // are read in above.
    return QuibexUnlockPwd(ctx.handle, admin_pin.c_str(), user_pin.c_str());
}

status_t handle_get_mac_addr(request_context &ctx) {
    // This needs no handle or token, and it always reports success.
    ctx.out.set_text("outData", adapter_fingerprint());
    return SAR_OK;
}

}  // namespace r5::plugin
