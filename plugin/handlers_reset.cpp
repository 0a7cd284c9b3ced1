// Handlers for the password-reset exchange.
#include <string>
#include <vector>

#include "api/quibex_api.h"
#include "api/token_list.h"
#include "plugin/handlers.h"

namespace r5::plugin {

namespace {

constexpr size_t request_output_capacity = 256;
constexpr size_t response_input_capacity = 1280;
constexpr size_t shortest_response = 33;
constexpr size_t main_key_capacity = 4096;
constexpr size_t request_input_capacity = 8192;
constexpr size_t response_output_capacity = 24576;

}  // namespace

status_t handle_gen_reset_pwd_request(request_context &ctx) {
    std::string user_info;
    if (!ctx.in.read_text("userInfo", user_info))
        return SAR_INVALIDPARAMERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    std::vector<uint8_t> out(request_output_capacity, 0);
    uint32_t len = static_cast<uint32_t>(out.size());
    // user_info goes to the export as a zero-terminated string. len carries the 256-byte capacity
    // in and the request length out, and it is clamped when outData is written.
    status_t st = QuibexGenResetPwdRequest(ctx.handle, user_info.c_str(), out.data(), &len);
    if (st == SAR_OK)
        ctx.out.set_bytes("outData", out.data(), len <= out.size() ? len : out.size());
    return st;
}

status_t handle_reset_password(request_context &ctx) {
    std::vector<uint8_t> response;
    if (status_t st = ctx.in.read_bytes("response", response_input_capacity, response))
        return st;
    if (status_t st = check_handle(ctx.handle))
        return st;
    // This check comes after the handle check. Unlike a parse failure, the refusal is stored as
    // the last error. Responses of 32 bytes or fewer are refused.
    if (response.size() < shortest_response) {
        api::set_last_error(SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }
    return QuibexResetPassword(ctx.handle, response.data(), static_cast<uint32_t>(response.size()));
}

// No handle is checked here. The response is computed only from the supplied main key, request and
// PINs, with all four members parsed before the export is called.
status_t handle_gen_reset_pwd_response(request_context &ctx) {
    std::vector<uint8_t> main_key, request;
    std::string admin_pin, new_pin;
    if (status_t st = ctx.in.read_bytes("mainKey", main_key_capacity, main_key))
        return st;
    if (status_t st = ctx.in.read_bytes("request", request_input_capacity, request))
        return st;
    if (!ctx.in.read_text("SuperPin", admin_pin) || !ctx.in.read_text("newUpin", new_pin))
        return SAR_INVALIDPARAMERR;
    // The key buffer is zero-filled beyond the decoded bytes; the export
    // takes its first 24.
    main_key.resize(main_key_capacity, 0);
    // For example, a 16-byte key is padded with zeros to 4096 bytes, so positions 16 to 23 of the
    // 24 bytes the export takes are zero.
    std::vector<uint8_t> out(response_output_capacity, 0);
    uint32_t len = static_cast<uint32_t>(out.size());
    status_t st =
        QuibexGenResetpwdResponse(main_key.data(), request.data(), static_cast<uint32_t>(request.size()),
                                  admin_pin.c_str(), new_pin.c_str(), out.data(), &len);
    if (st == SAR_OK)
        ctx.out.set_bytes("outData", out.data(), len <= out.size() ? len : out.size());
    return st;
}

}  // namespace r5::plugin
