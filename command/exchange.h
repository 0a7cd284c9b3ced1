// The command exchange: sending an encoded command to a device object with
// retries, parsing the reply, turning status words into status codes, and
// running one named command.
//
// State belongs to the device or the command, never to the process: the
// pause after sending is the device object's (learnt from its own token),
// and each command carries its own status word and exchange result.
//
// A failed try is retried only for commands that may run twice
// (command/command_set.h); any other command whose reply was lost ends at
// once with status word 0x8006 (outcome unknown, status 0x0A000002). A
// device found lost (no longer listed, or its probe says it is gone) ends
// the command with 0x8003 and the status 0x0A000023, as does every later
// command through a handle of that device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/gm_command.h"
#include "command/status.h"
#include "command/status_words.h"

namespace r5 {

class device_base;
struct device_handle;

// Status words the layer makes itself (never sent by the token). Their
// status codes and texts are rows of the status-word table
// (command/status_words.h).
constexpr uint32_t sw_ok = 0x9000;
constexpr uint32_t sw_encode_failed = 0x8001;
constexpr uint32_t sw_not_listed = 0x8002;
constexpr uint32_t sw_send_failed = 0x8003;  // also: the device was found lost
constexpr uint32_t sw_receive_failed = 0x8004;
constexpr uint32_t sw_short_reply = 0x8005;
constexpr uint32_t sw_outcome_unknown = 0x8006;  // sent once, reply lost: it may have run

constexpr size_t exchange_reply_max = 2048;  // the fixed reply buffer
// The encoded command is built in a fixed buffer of this size on the stack;
// a longer one (no device class sends one) is built on the heap.
constexpr size_t exchange_frame_max = 2100;
constexpr uint32_t exchange_tries = 3;
constexpr uint32_t exchange_retry_pause_ms = 200;

// The pause used between tries and after sending; replaceable so that tests
// can see the pauses the exchange takes.
using gm_sleep_fn = void (*)(uint32_t ms);
void gm_set_sleep_function(gm_sleep_fn fn);  // null restores the real sleep
void gm_sleep_ms(uint32_t ms);

// exchange_command's results: exchange_result in command/gm_command.h.
const char *exchange_result_text(exchange_result r);

struct exchange_options {
    // Tries of a repeatable command (a command sent once has one whatever
    // this says). Discovery gives a token one try.
    uint32_t tries = exchange_tries;
};

// Exchanges cmd with dev; sets cmd.status_word, cmd.result and cmd.sends,
// and on success the reply and SW1 SW2. Returns the result. Every failure
// writes a diagnostics line (level 1) with the command, the device path,
// the result and the status word with its text.
exchange_result exchange_command(device_base *dev, gm_command &cmd, const exchange_options &options = {});

// One send and receive of an encoded command.
enum class transfer_result {
    ok,
    not_listed,
    send_failed,
    receive_failed,
};
// *status_word receives the status word that goes with the result.
transfer_result transfer_frame(device_base *dev, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                               size_t *reply_len, uint32_t *status_word);

// Run results of a named command.
enum class run_result {
    ok,
    exchange_failed,
    bad_status,
    bad_length,
};

// Status a run of cmd reports: map_status_word of its status word, except
// that a lost device gives 0x0A000023, a command sent once whose reply was
// lost 0x0A000002, and a reply of the wrong length under 9000 (which maps
// to 0) 0x0A000001.
status_t run_status(const gm_command &cmd, run_result rr);
constexpr status_t status_bad_reply_length = SAR_FAIL;

// True when the run failed because the command was sent once and its reply
// was lost: the token may or may not have carried it out.
bool outcome_unknown(const gm_command &cmd, run_result rr);
// True when the run failed because the device is gone.
bool device_removed(const gm_command &cmd, run_result rr);

// Exchanges cmd and checks its reply: the status word must be 9000 and the
// reply length within [min_len, capacity]. On success copies the reply to out
// (when given) and its length to *out_len (when given).
run_result run_command(device_base *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                       size_t min_len = 0, const exchange_options &options = {});
// The same through an open device handle: the command goes to the handle's
// device object only while that very object is listed (else it ends as from
// a lost device), and the handle records the command's status word.
run_result run_command(device_handle *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                       size_t min_len = 0);

// Runs cmd and returns its status code, 0 on success (reply ignored up to
// the exchange's buffer).
status_t run_simple(device_handle *dev, gm_command &cmd);

// The PIN status rule: a failure with status word 63Cx writes x to *retries
// (when given) and gives 0x0A000024 (x > 0) or 0x0A000025 (x = 0); any other
// failure goes through run_status.
status_t pin_status(const gm_command &cmd, run_result rr, uint32_t *retries);
// The same rule for a number of retries the token reported.
status_t pin_status_for_retries(uint32_t left, uint32_t *retries);

}  // namespace r5
