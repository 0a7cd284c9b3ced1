// The command exchange: the layer's process-wide state, sending an encoded
// command to a device object with retries, parsing the reply, turning status
// words into status codes, and running one named command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/gm_command.h"
#include "command/status.h"

namespace r5 {

class device_base;

// Status words the layer makes itself (never sent by the token).
enum : uint32_t {
    sw_ok = 0x9000,
    sw_encode_failed = 0x8001,
    sw_not_listed = 0x8002,
    sw_send_failed = 0x8003,
    sw_receive_failed = 0x8004,
    sw_short_reply = 0x8005,
};

constexpr size_t exchange_reply_max = 2048;  // the fixed reply buffer
constexpr uint32_t exchange_tries = 3;
constexpr uint32_t exchange_retry_pause_ms = 200;

// Process-wide values, touched only while the command lock is held.
struct layer_state {
    uint32_t last_status_word = sw_ok;
    uint32_t command_chunk_size = 1024;
    uint32_t post_send_delay = 4;  // milliseconds between send and receive
};
layer_state &gm_layer();

// The pause used between tries and after sending; replaceable so that tests
// can see the pauses the exchange takes.
using gm_sleep_fn = void (*)(uint32_t ms);
void gm_set_sleep_function(gm_sleep_fn fn);  // null restores the real sleep
void gm_sleep_ms(uint32_t ms);

// exchange_command results.
enum : int {
    exchange_done = 0,
    exchange_encode_failed = 2,
    exchange_device_lost = 3,
    exchange_malformed = 6,
    exchange_transport_failed = 7,
};

int exchange_command(device_base *dev, gm_command &cmd);

// 0, 1 device not listed, 2 send failed, 3 receive failed.
int transfer_frame(device_base *dev, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                   size_t *reply_len);

// Status code for the current last_status_word.
status_t map_status_word();
status_t map_status_word(uint32_t sw);

// Run results of a named command.
enum : int {
    run_ok = 0,
    run_exchange_failed = 1,
    run_bad_status = 2,
    run_bad_length = 3,
};

// Status a failed run reports: map_status_word, except that a reply of the
// wrong length under 9000 (which maps to 0) is reported as 0x0A000001.
status_t run_status(int run_result);
constexpr status_t status_bad_reply_length = SAR_FAIL;

// Exchanges cmd and checks its reply: the status word must be 9000 and the
// reply length within [min_len, capacity]. On success copies the reply to out
// (when given) and its length to *out_len (when given).
int run_command(device_base *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                size_t min_len = 0);

// Runs cmd and returns its status code, 0 on success (reply ignored up to
// the exchange's buffer).
status_t run_simple(device_base *dev, gm_command &cmd);

// The PIN status rule: a failure with status word 63Cx writes x to *retries
// (when given) and gives 0x0A000024 (x > 0) or 0x0A000025 (x = 0); any other
// failure goes through run_status.
status_t pin_status(int run_result, uint32_t *retries);

}  // namespace r5
