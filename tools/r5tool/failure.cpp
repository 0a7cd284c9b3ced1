/*
 * Turns library statuses into the exit codes scripts test, and builds a failure whose message
 * joins what was being done with the status's described meaning and hex value.
 */
#include "failure.h"

#include "quibex_api.h"
#include "status_text.h"

namespace r5tool {

exit_code exit_code_for_status(uint32_t status) {
    switch (status) {
    case QUIBEX_OK: return exit_ok;
    // A token missing at the start and one removed during the command both give exit_no_token.
    case QUIBEX_ERR_NO_TOKEN:
    case QUIBEX_ERR_DEVICE_REMOVED: return exit_no_token;
    case QUIBEX_ERR_PIN_INCORRECT: return exit_wrong_pin;
    case QUIBEX_ERR_PIN_LOCKED: return exit_pin_locked;
    case QUIBEX_ERR_NOT_LOGGED_IN: return exit_not_allowed;
    default: return exit_failed;
    }
}

failure::failure(uint32_t status, const std::string &doing)
    : std::runtime_error(doing + ": " + describe_status(status)), code_(exit_code_for_status(status)),
      status_(status) {}

}  // namespace r5tool
