// The handlers of the function table, one per operation. Each returns the
// status that goes into "errorCode" and "rtn".
#pragma once

#include <cstddef>

#include "command/status.h"
#include "plugin/function_table.h"
#include "plugin/json_protocol.h"

namespace r5::plugin {

// A read ("inDataLen") asks for at most what remains from its offset; more
// than this many bytes could never fit a reply, so no more is read, and a
// result whose reply is too long is refused (SAR_BUFFER_TOO_SMALL).
constexpr size_t read_ceiling = max_reply_text;
// The most bytes one reply can carry in "outData" (Base64, with room for
// the other members); more random bytes are refused before any is drawn.
constexpr size_t reply_overhead = 128;
constexpr size_t max_reply_bytes = (max_reply_text - reply_overhead) / 4 * 3;

// 0 when the handle is a listed token, else SAR_INVALIDHANDLEERR.
status_t check_handle(void *handle);

status_t handle_get_last_error(request_context &ctx);
status_t handle_get_version(request_context &ctx);
status_t handle_find_device(request_context &ctx);
status_t handle_get_uid(request_context &ctx);
status_t handle_open(request_context &ctx);
status_t handle_close(request_context &ctx);
status_t handle_change_pwd(request_context &ctx);
status_t handle_pwd_retry_count(request_context &ctx);
status_t handle_unlock_pwd(request_context &ctx);
status_t handle_get_mac_addr(request_context &ctx);

status_t handle_sha1_with_seed(request_context &ctx);
status_t handle_gen_random(request_context &ctx);
status_t handle_decrypt(request_context &ctx);
status_t handle_encrypt(request_context &ctx);

status_t handle_gen_reset_pwd_request(request_context &ctx);
status_t handle_reset_password(request_context &ctx);
status_t handle_gen_reset_pwd_response(request_context &ctx);

status_t handle_read_secure_storage(request_context &ctx);
status_t handle_write_secure_storage(request_context &ctx);
status_t handle_read_user_storage(request_context &ctx);
status_t handle_write_user_storage(request_context &ctx);
status_t handle_read_secure_storage_by_admin(request_context &ctx);
status_t handle_write_secure_storage_by_admin(request_context &ctx);
status_t handle_set_seed_key(request_context &ctx);
status_t handle_set_main_key(request_context &ctx);

status_t handle_get_open_type(request_context &ctx);
status_t handle_get_remarks(request_context &ctx);
status_t handle_get_company_name(request_context &ctx);
status_t handle_get_url(request_context &ctx);
status_t handle_get_label(request_context &ctx);
status_t handle_set_user_info(request_context &ctx);

}  // namespace r5::plugin
