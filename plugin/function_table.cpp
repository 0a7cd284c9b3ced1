/*
 * Maps the request's function names to handlers through a fixed array of function_row entries.
 * find_function compares names exactly and case-sensitively in array order, so the first matching
 * row wins. function_rows and function_row_count expose the array to callers that walk every row.
 */
#include "plugin/function_table.h"

#include "plugin/handlers.h"

namespace r5::plugin {

namespace {

// Three rows set the third member to true: QuibexGetVersion, QuibexGenResetpwdResponse and
// QuibexGetMacAddr; the rest leave it at the struct's default. Names must match the request's
// spelling exactly, including the lower-case "pwd" in QuibexGenResetpwdResponse.
const function_row rows[] = {
    {"QuibexGetLastError", handle_get_last_error},
    {"QuibexGetVersion", handle_get_version, true},
    {"QuibexFindDevice", handle_find_device},
    {"QuibexGetUID", handle_get_uid},
    {"QuibexOpen", handle_open},
    {"QuibexClose", handle_close},
    {"QuibexChangePwd", handle_change_pwd},
    {"QuibexSHA1WithSeed", handle_sha1_with_seed},
    {"QuibexGenResetPwdRequest", handle_gen_reset_pwd_request},
    {"QuibexResetPassword", handle_reset_password},
    {"QuibexGenRandom", handle_gen_random},
    {"QuibexReadSecureStorage", handle_read_secure_storage},
    {"QuibexWriteSecureStorage", handle_write_secure_storage},
    {"QuibexReadUserStorage", handle_read_user_storage},
    {"QuibexWriteUserStorage", handle_write_user_storage},
    {"QuibexDecrypt", handle_decrypt},
    {"QuibexEncrypt", handle_encrypt},
    {"QuibexPwdRetryCount", handle_pwd_retry_count},
    {"QuibexGetOpenType", handle_get_open_type},
    {"QuibexGetRemarks", handle_get_remarks},
    {"QuibexGetCompanyName", handle_get_company_name},
    {"QuibexGetURL", handle_get_url},
    {"QuibexGetLabel", handle_get_label},
    {"QuibexSetSeedKey", handle_set_seed_key},
    {"QuibexSetMainKey", handle_set_main_key},
    {"QuibexGenResetpwdResponse", handle_gen_reset_pwd_response, true},
    {"QuibexSetUserInfo", handle_set_user_info},
    {"QuibexUnlockPwd", handle_unlock_pwd},
    {"QuibexReadSecureStorageByAdmin", handle_read_secure_storage_by_admin},
    {"QuibexWriteSecureStorageByAdmin", handle_write_secure_storage_by_admin},
    {"QuibexGetMacAddr", handle_get_mac_addr, true},
};

}  // namespace

const function_row *find_function(const std::string &name) {
    for (const auto &row : rows) {
        // std::string against const char* compares the whole text, so a prefix or a different case
        // does not match.
        if (name == row.name)
            return &row;
    }
    // An unknown name gives null, which the caller must check before using the row.
    return nullptr;
}

const function_row *function_rows() { return rows; }

// Derived from the array's size, so adding or removing a row needs no count change.
size_t function_row_count() { return sizeof(rows) / sizeof(rows[0]); }

}  // namespace r5::plugin
