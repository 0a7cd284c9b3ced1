// Sending commands to a device object and reading their replies.
#include "command/exchange.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "command/command_set.h"
#include "command/handles.h"
#include "device/device_base.h"
#include "device/device_manager.h"

namespace r5 {

namespace {

void real_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

gm_sleep_fn sleep_function = real_sleep;

bool device_listed(device_base *dev) { return dev != nullptr && the_device_manager().contains(dev); }

int finish(gm_command &cmd, uint32_t status_word, int result) {
    cmd.status_word = status_word;
    cmd.exchange_result = result;
    return result;
}

}  // namespace

void gm_set_sleep_function(gm_sleep_fn fn) { sleep_function = fn != nullptr ? fn : real_sleep; }

void gm_sleep_ms(uint32_t ms) { sleep_function(ms); }

int transfer_frame(device_base *dev, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                   size_t *reply_len, uint32_t *status_word) {
    if (!device_listed(dev)) {
        *status_word = sw_not_listed;
        return 1;
    }
    if (dev->send(frame, frame_len) != 0) {
        *status_word = sw_send_failed;
        return 2;
    }
    if (dev->post_send_delay() > 0)
        gm_sleep_ms(dev->post_send_delay());
    const size_t capacity = *reply_len;
    if (dev->receive(reply, reply_len) != 0 || *reply_len > capacity) {
        // A length beyond the buffer would mean the device overran it or
        // misreported; either way the reply cannot be trusted.
        *reply_len = 0;
        *status_word = sw_receive_failed;
        return 3;
    }
    *status_word = sw_ok;
    return 0;
}

namespace {

// After a failed try: true when the device is gone (and handled as lost).
bool device_lost(device_base *dev) {
    if (!device_listed(dev))
        return true;
    if (dev->probe() != 0) {
        dev->close();
        dev->set_state(device_gone);
        the_device_manager().purge();
        return true;
    }
    return false;
}

}  // namespace

int exchange_command(device_base *dev, gm_command &cmd, const exchange_options &options) {
    cmd.sends = 0;
    std::vector<uint8_t> reply(exchange_reply_max, 0);
    std::vector<uint8_t> frame;
    if (!gm_encode(cmd, frame))
        return finish(cmd, sw_encode_failed, exchange_encode_failed);
    const bool repeatable = resend_rule_of(cmd) == resend_rule::repeatable;
    const uint32_t tries = repeatable ? std::max<uint32_t>(options.tries, 1) : 1;
    size_t got = 0;
    uint32_t sw = sw_ok;
    int rc = 1;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        got = reply.size();
        rc = transfer_frame(dev, frame.data(), frame.size(), reply.data(), &got, &sw);
        if (rc != 1)
            ++cmd.sends;
        if (rc == 0)
            break;
        if (device_lost(dev))
            return finish(cmd, sw_send_failed, exchange_device_lost);
        if (!repeatable)
            return finish(cmd, sw_outcome_unknown, exchange_outcome_unknown);
        if (attempt + 1 < tries)
            gm_sleep_ms(exchange_retry_pause_ms);
    }
    if (rc != 0)
        return finish(cmd, sw, exchange_transport_failed);
    if (got < 2) {
        // The token answered with something that is not a reply: for a
        // command sent once, whether it ran cannot be told.
        if (!repeatable)
            return finish(cmd, sw_outcome_unknown, exchange_outcome_unknown);
        return finish(cmd, sw_short_reply, exchange_malformed);
    }
    cmd.sw1 = reply[got - 2];
    cmd.sw2 = reply[got - 1];
    cmd.reply.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(got - 2));
    return finish(cmd, cmd.sw1 * 256 + cmd.sw2, exchange_done);
}

status_t map_status_word(uint32_t sw) {
    switch (sw) {
    case 0x9000: return SAR_OK;
    case 0x6581:
    case 0x6A86:
    case 0x6E00: return SAR_UNKNOWNERR;
    case 0x6700: return SAR_INDATALENERR;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    case 0x6983: return SAR_PIN_LOCKED;
    case 0x6984: return SAR_INDATAERR;
    case 0x6A80: return SAR_INVALIDPARAMERR;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6A88:
    case 0x6A8B: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A89: return SAR_APPLICATION_EXISTS;
    case 0x6A8C:
    case 0x6A95: return SAR_KEYNOTFOUNDERR;
    case 0x6A91:
    case 0x6A94: return SAR_COND_6A91;
    case 0x6A92: return SAR_FILE_ALREADY_EXIST;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6A96: return SAR_CERTNOTFOUNDERR;
    case 0x6A98: return SAR_HASHNOTEQUALERR;
    case 0x6A9A: return SAR_COND_6A9A;
    case 0x6B00: return SAR_COND_6B00;
    case 0x6E01: return SAR_BUFFER_TOO_SMALL;
    case 0x6E02: return SAR_COND_6E02;
    case 0x6F01: return SAR_COND_6F01;
    case 0x6F02: return SAR_COND_6F02;
#ifdef R5_HOST_BUILD
    case 0x6F0D: return SAR_COND_6F01;
    case 0x6F0C: return SAR_COND_6F02;
    case 0x6F09: return SAR_COND_6F09;
    case 0x6F0A: return SAR_COND_6F0A;
    case 0x6F0B: return SAR_COND_6F0B;
#endif
    default: return SAR_FAIL;
    }
}

bool outcome_unknown(const gm_command &cmd, int run_result) {
    return run_result == run_exchange_failed && cmd.exchange_result == exchange_outcome_unknown;
}

bool device_removed(const gm_command &cmd, int run_result) {
    return run_result == run_exchange_failed && cmd.exchange_result == exchange_device_lost;
}

status_t run_status(const gm_command &cmd, int run_result) {
    if (run_result == run_ok)
        return SAR_OK;
    if (device_removed(cmd, run_result))
        return SAR_DEVICE_REMOVED;
    if (outcome_unknown(cmd, run_result))
        return SAR_OUTCOME_UNKNOWN;
    const status_t mapped = map_status_word(cmd.status_word);
    if (run_result == run_bad_length || mapped == SAR_OK)
        return mapped == SAR_OK ? status_bad_reply_length : mapped;
    return mapped;
}

int run_command(device_base *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                size_t min_len, const exchange_options &options) {
    if (exchange_command(dev, cmd, options) != exchange_done)
        return run_exchange_failed;
    if (cmd.status_word != sw_ok)
        return run_bad_status;
    const size_t n = cmd.reply.size();
    if (n > capacity || n < min_len)
        return run_bad_length;
    if (out != nullptr && n > 0)
        std::copy(cmd.reply.begin(), cmd.reply.end(), out);
    if (out_len != nullptr)
        *out_len = n;
    return run_ok;
}

int run_command(device_handle *dev, gm_command &cmd, uint8_t *out, size_t capacity, size_t *out_len,
                size_t min_len) {
    device_base *d = listed_device(dev);
    int rr = run_exchange_failed;
    if (d == nullptr)
        finish(cmd, sw_not_listed, exchange_device_lost);
    else
        rr = run_command(d, cmd, out, capacity, out_len, min_len);
    dev->last_status_word = cmd.status_word;
    return rr;
}

status_t run_simple(device_handle *dev, gm_command &cmd) {
    return run_status(cmd, run_command(dev, cmd, nullptr, exchange_reply_max, nullptr));
}

status_t pin_status_for_retries(uint32_t left, uint32_t *retries) {
    if (retries != nullptr)
        *retries = left;
    return left > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
}

status_t pin_status(const gm_command &cmd, int run_result, uint32_t *retries) {
    if (run_result == run_ok)
        return SAR_OK;
    const uint32_t sw = cmd.status_word;
    if (run_result == run_bad_status && (sw & 0xFFF0) == 0x63C0)
        return pin_status_for_retries(sw & 0x0F, retries);
    return run_status(cmd, run_result);
}

}  // namespace r5
