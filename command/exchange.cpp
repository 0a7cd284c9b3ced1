// Sending commands to a device object and reading their replies.
#include "command/exchange.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "command/command_set.h"
#include "command/frame_mask.h"
#include "command/handles.h"
#include "device/device_base.h"
#include "device/device_manager.h"
#include "platform/log.h"

namespace r5 {

namespace {

// Runs the real pause by blocking the calling thread for ms milliseconds.
void real_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Every pause of this file goes through this pointer via gm_sleep_ms, so replacing it with
// gm_set_sleep_function also changes the post-send pause and the pause between tries.
gm_sleep_fn sleep_function = real_sleep;

// A device pointer is used only after the manager still lists it, so a device that was purged is
// never dereferenced here.
bool device_listed(device_base *dev) { return dev != nullptr && the_device_manager().contains(dev); }

const char *path_of(device_base *dev) { return dev != nullptr ? dev->get_path() : "(none)"; }

// Every exit of exchange_command goes through here, so cmd.status_word and cmd.result always
// describe the last exchange. Only results other than done are logged.
exchange_result finish(device_base *dev, gm_command &cmd, uint32_t status_word, exchange_result result) {
    cmd.status_word = status_word;
    cmd.result = result;
    if (result != exchange_result::done)
        R5_LOG(1, "%s on %s: %s, status word %04X (%s)", cmd.name, path_of(dev), exchange_result_text(result),
               status_word, status_word_text(status_word));
    return result;
}

}  // namespace

// A value outside the enumerators falls out of the switch and gives "?".
const char *exchange_result_text(exchange_result r) {
    switch (r) {
    case exchange_result::not_run: return "not exchanged";
    case exchange_result::done: return "done";
    case exchange_result::encode_failed: return "not encodable";
    case exchange_result::device_lost: return "device lost";
    case exchange_result::malformed: return "malformed reply";
    case exchange_result::transport_failed: return "transport failed";
    case exchange_result::outcome_unknown: return "reply lost, outcome unknown";
    }
    return "?";
}

void gm_set_sleep_function(gm_sleep_fn fn) { sleep_function = fn != nullptr ? fn : real_sleep; }

void gm_sleep_ms(uint32_t ms) { sleep_function(ms); }

// The listed check comes before any call on dev. *reply_len is the buffer's capacity on entry and
// the received length on success. It is 0 after a receive failure and left as it was on the
// earlier failures.
transfer_result transfer_frame(device_base *dev, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                               size_t *reply_len, uint32_t *status_word) {
    if (!device_listed(dev)) {
        *status_word = sw_not_listed;
        return transfer_result::not_listed;
    }
    if (dev->send(frame, frame_len) != 0) {
        R5_LOG(1, "%s: send of %zu bytes failed", dev->get_path(), frame_len);
        *status_word = sw_send_failed;
        return transfer_result::send_failed;
    }
    // A device whose post_send_delay is 0 is read at once after sending.
    if (dev->post_send_delay() > 0)
        gm_sleep_ms(dev->post_send_delay());
    // The capacity is kept because receive overwrites *reply_len with the length it claims.
    const size_t capacity = *reply_len;
    if (dev->receive(reply, reply_len) != 0 || *reply_len > capacity) {
        // A length beyond the buffer would mean the device overran it or
        // misreported; either way the reply cannot be trusted.
        R5_LOG(1, "%s: no reply could be read", dev->get_path());
        *reply_len = 0;
        *status_word = sw_receive_failed;
        return transfer_result::receive_failed;
    }
    *status_word = sw_ok;
    return transfer_result::ok;
}

namespace {

// After a failed try: true when the device is gone (and handled as lost).
bool device_lost(device_base *dev) {
    // A device that is no longer listed counts as lost without a probe.
    if (!device_listed(dev))
        return true;
    // A failed probe closes the device, marks it device_gone and asks the manager to purge. The
    // caller then ends the command as device_lost instead of retrying.
    if (dev->probe() != 0) {
        R5_LOG(1, "%s: gone (probe failed)", dev->get_path());
        dev->close();
        dev->set_state(device_gone);
        the_device_manager().purge();
        return true;
    }
    return false;
}

// The encoded command: in a fixed buffer, or on the heap when it is longer.
// Wiped when it goes (it may carry a PIN block or a key).
class encoded_frame {
public:
    // When the frame went to the heap, gm_encode refused the fixed buffer before writing, so
    // nothing there needs wiping and the length passed is 0.
    ~encoded_frame() { secure_wipe(fixed_.data(), length_ <= fixed_.size() ? length_ : 0); }

    // The first try uses the fixed buffer. If it fails while the needed length fits that buffer, a
    // case limit was broken and a heap buffer cannot help. Otherwise the heap buffer is sized
    // exactly. For example, an extended case 3 command with Lc 3000 needs 3007 bytes, which is
    // more than 2100. The first gm_encode call has already resolved an automatic case, so
    // gm_encoded_length sees the final case.
    bool encode(gm_command &cmd) {
        length_ = gm_encode(cmd, fixed_.data(), fixed_.size());
        if (length_ > 0)
            return true;
        if (gm_encoded_length(cmd) <= fixed_.size())
            return false;  // a limit is broken
        spill_.assign(gm_encoded_length(cmd), 0);
        length_ = gm_encode(cmd, spill_.data(), spill_.size());
        return length_ > 0;
    }
    // The heap buffer is non-empty only when the frame was encoded into it.
    const uint8_t *data() const { return spill_.empty() ? fixed_.data() : spill_.data(); }
    size_t size() const { return length_; }

private:
    std::array<uint8_t, exchange_frame_max> fixed_;
    secret_bytes spill_;
    size_t length_ = 0;
};

}  // namespace

// The mask hook is installed before the first frame, so the device layer's dump of a
// secret-carrying command is already masked.
exchange_result exchange_command(device_base *dev, gm_command &cmd, const exchange_options &options) {
    install_frame_mask();
    cmd.sends = 0;
    encoded_frame frame;
    if (!frame.encode(cmd))
        return finish(dev, cmd, sw_encode_failed, exchange_result::encode_failed);
    std::array<uint8_t, exchange_reply_max> reply;
    const bool repeatable = resend_rule_of(cmd) == resend_rule::repeatable;
    // Only repeatable commands take options.tries, and 0 is raised to 1 so the loop runs at least
    // once. A command that may not run twice gets exactly one send.
    const uint32_t tries = repeatable ? std::max<uint32_t>(options.tries, 1) : 1;
    size_t got = 0;
    uint32_t sw = sw_ok;
    transfer_result rc = transfer_result::not_listed;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        got = reply.size();
        rc = transfer_frame(dev, frame.data(), frame.size(), reply.data(), &got, &sw);
        // not_listed means nothing reached the device, so it is not counted in cmd.sends.
        if (rc != transfer_result::not_listed)
            ++cmd.sends;
        if (rc == transfer_result::ok)
            break;
        // A lost device is checked before the repeatable rule, so device_lost wins over
        // outcome_unknown.
        if (device_lost(dev))
            return finish(dev, cmd, sw_send_failed, exchange_result::device_lost);
        // A command that may not run twice ends after any failed try, including a failed send.
        if (!repeatable)
            return finish(dev, cmd, sw_outcome_unknown, exchange_result::outcome_unknown);
        // The pause comes only between tries. With 3 tries that all fail, there are two pauses of
        // 200 ms.
        if (attempt + 1 < tries)
            gm_sleep_ms(exchange_retry_pause_ms);
    }
    // This is reached only by a repeatable command whose every try failed. sw is the status word
    // of the last try.
    if (rc != transfer_result::ok)
        return finish(dev, cmd, sw, exchange_result::transport_failed);
    // Fewer than 2 bytes cannot hold SW1 SW2.
    if (got < 2) {
        // The token answered with something that is not a reply: for a
        // command sent once, whether it ran cannot be told.
        if (!repeatable)
            return finish(dev, cmd, sw_outcome_unknown, exchange_result::outcome_unknown);
        return finish(dev, cmd, sw_short_reply, exchange_result::malformed);
    }
    // The last two bytes are SW1 SW2. For example, 5 received bytes ending 90 00 give 3 reply
    // bytes and status word 0x9000.
    cmd.sw1 = reply[got - 2];
    cmd.sw2 = reply[got - 1];
    cmd.reply.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(got - 2));
    return finish(dev, cmd, cmd.sw1 * 256 + cmd.sw2, exchange_result::done);
}

bool outcome_unknown(const gm_command &cmd, run_result rr) {
    return rr == run_result::exchange_failed && cmd.result == exchange_result::outcome_unknown;
}

bool device_removed(const gm_command &cmd, run_result rr) {
    return rr == run_result::exchange_failed && cmd.result == exchange_result::device_lost;
}

// The checks are ordered so that a lost device and an unknown outcome take precedence over the
// table mapping of the status word.
status_t run_status(const gm_command &cmd, run_result rr) {
    if (rr == run_result::ok)
        return SAR_OK;
    if (device_removed(cmd, rr))
        return SAR_DEVICE_REMOVED;
    if (outcome_unknown(cmd, rr))
        return SAR_OUTCOME_UNKNOWN;
    const status_t mapped = map_status_word(cmd.status_word);
    // A failed run never reports SAR_OK. A wrong length under 9000, or any other failure whose
    // word maps to SAR_OK, becomes status_bad_reply_length.
    if (rr == run_result::bad_length || mapped == SAR_OK)
        return mapped == SAR_OK ? status_bad_reply_length : mapped;
    return mapped;
}

// The status word is checked before the length. On any failure neither out nor *out_len is
// written.
run_result run_command(device_base *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                       size_t min_len, const exchange_options &options) {
    if (exchange_command(dev, cmd, options) != exchange_result::done)
        return run_result::exchange_failed;
    if (cmd.status_word != sw_ok) {
        R5_LOG(1, "%s on %s: status word %04X (%s)", cmd.name, path_of(dev), cmd.status_word,
               status_word_text(cmd.status_word));
        return run_result::bad_status;
    }
    const size_t n = cmd.reply.size();
    if (n > capacity || n < min_len) {
        R5_LOG(1, "%s on %s: reply of %zu bytes outside [%zu, %zu]", cmd.name, path_of(dev), n, min_len,
               capacity);
        return run_result::bad_length;
    }
    // The length check above guarantees the copy fits capacity.
    if (out != nullptr && n > 0)
        std::copy(cmd.reply.begin(), cmd.reply.end(), out);
    if (out_len != nullptr)
        *out_len = n;
    return run_result::ok;
}

run_result run_command(device_handle *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                       size_t min_len) {
    device_base *d = listed_device(dev);
    run_result rr = run_result::exchange_failed;
    // When the handle's device is not listed, nothing is sent. The command is recorded as
    // device_lost, so run_status reports SAR_DEVICE_REMOVED.
    if (d == nullptr)
        finish(nullptr, cmd, sw_not_listed, exchange_result::device_lost);
    else
        rr = run_command(d, cmd, out, capacity, out_len, min_len);
    // The handle records the status word on every path, including the not-listed one.
    dev->last_status_word = cmd.status_word;
    return rr;
}

status_t run_simple(device_handle *dev, gm_command &cmd) {
    // Passing exchange_reply_max as capacity means any reply the exchange could hold passes the
    // length check.
    return run_status(cmd, run_command(dev, cmd, nullptr, exchange_reply_max, nullptr));
}

status_t pin_status_for_retries(uint32_t left, uint32_t *retries) {
    if (retries != nullptr)
        *retries = left;
    // Zero retries left means the PIN is locked.
    return left > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
}

status_t pin_status(const gm_command &cmd, run_result rr, uint32_t *retries) {
    if (rr == run_result::ok)
        return SAR_OK;
    const uint32_t sw = cmd.status_word;
    // Only a bad_status run is read as 63Cx. For example, 0x63C2 writes 2 and gives
    // SAR_PIN_INCORRECT, while 0x63C0 gives SAR_PIN_LOCKED.
    if (rr == run_result::bad_status && (sw & 0xFFF0) == 0x63C0)
        return pin_status_for_retries(sw & 0x0F, retries);
    return run_status(cmd, rr);
}

}  // namespace r5
