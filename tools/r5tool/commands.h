// r5tool's commands: the table that names them and their handlers, each of
// which returns the exit code (0) or throws a failure.
#pragma once

#include <vector>

#include "command_line.h"

namespace r5tool {

// Every command, in the order --help lists them.
const std::vector<command_spec> &command_table();

int run_list(const invocation &inv);
int run_info(const invocation &inv);
int run_verify(const invocation &inv);
int run_change_pin(const invocation &inv);
int run_unblock(const invocation &inv);
int run_retries(const invocation &inv);
int run_read(const invocation &inv);
int run_write(const invocation &inv);
int run_random(const invocation &inv);
int run_encrypt(const invocation &inv);
int run_decrypt(const invocation &inv);
int run_digest(const invocation &inv);
int run_user_info_get(const invocation &inv);
int run_user_info_set(const invocation &inv);
int run_reset_request(const invocation &inv);
int run_reset_show(const invocation &inv);
int run_reset_respond(const invocation &inv);
int run_reset_apply(const invocation &inv);

}  // namespace r5tool
