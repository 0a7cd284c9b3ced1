// Status codes returned by every operation of the command layer and the API.
#pragma once

#include <cstdint>

#include "platform/log.h"

namespace r5 {

using status_t = uint32_t;

enum : status_t {
    SAR_OK = 0,
    SAR_NO_TOKEN = 0x00000001,  // gm_open_device: no device at all is present
    SAR_FAIL = 0x0A000001,
    SAR_UNKNOWNERR = 0x0A000002,
    SAR_INVALIDHANDLEERR = 0x0A000005,
    SAR_INVALIDPARAMERR = 0x0A000006,
    SAR_INDATALENERR = 0x0A000010,
    SAR_INDATAERR = 0x0A000011,
    SAR_HASHNOTEQUALERR = 0x0A00001A,
    SAR_KEYNOTFOUNDERR = 0x0A00001B,
    SAR_CERTNOTFOUNDERR = 0x0A00001C,
    SAR_BUFFER_TOO_SMALL = 0x0A000020,
    SAR_DEVICE_REMOVED = 0x0A000023,
    SAR_PIN_INCORRECT = 0x0A000024,
    SAR_PIN_LOCKED = 0x0A000025,
    SAR_APPLICATION_EXISTS = 0x0A00002C,
    SAR_USER_NOT_LOGGED_IN = 0x0A00002D,
    SAR_APPLICATION_NOT_EXISTS = 0x0A00002E,
    SAR_FILE_ALREADY_EXIST = 0x0A00002F,
    SAR_NO_ROOM = 0x0A000030,
    SAR_FILE_NOT_EXIST = 0x0A000031,
    SAR_NOT_OPENED = 0x0A000101,
    SAR_EXT_NOT_ALLOWED = 0x0B000033,  // plugin host only
    SAR_COND_6B00 = 0x0B000034,
    SAR_COND_6A91 = 0x0B000035,
    SAR_COND_6E02 = 0x0B000036,
    SAR_COND_6A9A = 0x0B000038,
    SAR_COND_6F01 = 0x0B000039,
    SAR_COND_6F02 = 0x0B000040,
    SAR_COND_6F09 = 0x0C000001,  // plugin host only
    SAR_COND_6F0A = 0x0C000002,  // plugin host only
    SAR_COND_6F0B = 0x0C000003,  // plugin host only
};

// The outcome is unknown: a command that may not run twice was sent, and
// its reply was lost on the link (or could not be read), so the token may
// or may not have carried it out. The GM/T 0016 "unknown error" code; never
// 0. What a caller can rely on after it is said per export in
// api/quibex_api.h.
constexpr status_t SAR_OUTCOME_UNKNOWN = SAR_UNKNOWNERR;

// The command lock could not be made or taken: the operation failed before
// sending anything (nothing ever runs without the lock).
constexpr status_t status_lock_failed = SAR_FAIL;

// A failure that starts here: writes the diagnostics line (level 1) naming
// the function and the status, and returns st. Use R5_FAIL(SAR_...).
inline status_t failed_at(const char *function, status_t st, const char *name) {
    if (logging::enabled(1))
        logging::write(function, "fails with %s (%08X)", name, st);
    return st;
}

}  // namespace r5

#define R5_FAIL(st) ::r5::failed_at(__func__, st, #st)
