// Encryption and decryption under session keys: the whole buffer of one call
// becomes a run of Update commands and one Final command.
#include <algorithm>
#include <cstring>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command/ops_common.h"
#include "device/device_base.h"

namespace r5 {

namespace {

// EncryptUpdate and EncryptFinal replies are accepted up to this size; no
// Update carries more, so no honest reply can exceed it.
constexpr uint32_t cipher_reply_max = 1024;
constexpr uint32_t padding_token = 1;

bool needs_full_iv(uint32_t algorithm) {
    switch (algorithm) {
    case 0x102:
    case 0x104:
    case 0x108:
    case 0x202:
    case 0x204:
    case 0x208:
    case 0x402:
    case 0x404:
    case 0x408: return true;
    default: return false;
    }
}

key_ids ids_of(const key_location &loc) {
    return key_ids{loc.application->application_id, static_cast<uint32_t>(loc.container->container_id),
                   static_cast<uint32_t>(loc.key->key_id)};
}

// Largest Update: the key's max chunk, capped at the reply limit and cut to
// whole blocks.
uint32_t update_limit(const key_buffer &kb, uint32_t bs) {
    const uint32_t m = std::min(kb.max_chunk, cipher_reply_max);
    const uint32_t whole = bs == 0 ? m : m / bs * bs;
    return whole > 0 ? whole : bs;
}

size_t encrypt_chunk(const key_buffer &kb, uint32_t bs) {
    const size_t n = kb.pending();
    if (bs == 0 || n < bs)
        return 0;
    const size_t m = update_limit(kb, bs);
    return n < m ? n / bs * bs : m;
}

size_t decrypt_chunk(const key_buffer &kb, uint32_t bs, uint32_t padding) {
    const size_t a = encrypt_chunk(kb, bs);
    if (padding != padding_token)
        return a;
    return a >= bs ? a - bs : 0;  // the last block stays for the Final
}

status_t cipher_init(bool encrypt, gm_sc_key *key, const BlockCipherParam &param) {
    const key_location loc = find_key(gm_as_handle(key));
    if (loc.key == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (param.IVLen > sizeof(param.IV))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t bs = gm_block_size(loc.key->algorithm);
    if (encrypt) {
        if (needs_full_iv(loc.key->algorithm) && param.IVLen != bs)
            return R5_FAIL(SAR_INVALIDPARAMERR);
        if (device_base *d = listed_device(loc.device))
            d->control(1);
    }
    gm_command cmd =
        cmd_cipher_init(encrypt, ids_of(loc), param.IV, param.IVLen, param.PaddingType, param.FeedBitLen);
    const status_t st = run_simple(loc.device, cmd);
    if (st != SAR_OK)
        return st;
    loc.key->padding_type = static_cast<int32_t>(param.PaddingType);
    key_buffer &kb = loc.key->buffer;
    kb.reset();
    kb.capacity = size_t{2} * loc.device->max_command_data;
    kb.block_size = bs;
    return SAR_OK;
}

// Runs one Update or Final, its reply bounded by cap, and appends the reply
// to result.
status_t run_part(device_handle *dev, gm_command &cmd, std::vector<uint8_t> &reply, size_t cap,
                  std::vector<uint8_t> &result) {
    size_t got = 0;
    const run_result rr = run_command(dev, cmd, reply.data(), cap, &got);
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    result.insert(result.end(), reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(got));
    return SAR_OK;
}

// Sends the pending bytes of kb as Updates (chunk sizes from next_chunk) and
// a Final, appending every reply to result. reply_cap(k) bounds each reply.
template <class Chunk, class Cap>
status_t run_message(bool encrypt, device_handle *dev, const key_ids &ids, key_buffer &kb, Chunk next_chunk,
                     Cap reply_cap, std::vector<uint8_t> &result) {
    std::vector<uint8_t> reply(exchange_reply_max, 0);
    for (size_t chunk = next_chunk(); chunk > 0; chunk = next_chunk()) {
        gm_command cmd = cmd_cipher_update(encrypt, ids, kb.front(), chunk);
        const status_t st = run_part(dev, cmd, reply, reply_cap(), result);
        if (st != SAR_OK)
            return st;
        kb.consume(chunk);
    }
    gm_command cmd = cmd_cipher_final(encrypt, ids, kb.front(), kb.pending());
    const status_t st = run_part(dev, cmd, reply, reply_cap(), result);
    if (st != SAR_OK)
        return st;
    kb.consume(kb.pending());
    return SAR_OK;
}

// Empties the key's buffer when an operation ends, whatever its outcome, so
// that a later message never starts with stale bytes.
struct buffer_reset {
    key_buffer &kb;
    ~buffer_reset() { kb.reset(); }
};

// Starts the key's buffer afresh with the caller's whole message.
status_t load_message(key_buffer &kb, const uint8_t *data, uint32_t length) {
    kb.reset();
    try {
        kb.append(data, length);
    } catch (const std::exception &) {
        return R5_FAIL(SAR_FAIL);
    }
    return SAR_OK;
}

}  // namespace

status_t gm_encrypt_init(gm_sc_key *key, BlockCipherParam param) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    return cipher_init(true, key, param);
}

status_t gm_decrypt_init(gm_sc_key *key, BlockCipherParam param) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    return cipher_init(false, key, param);
}

status_t gm_encrypt(gm_sc_key *key, const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *size) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const key_location loc = find_key(gm_as_handle(key));
    if (loc.key == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (size == nullptr || (data == nullptr && length > 0))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_sc_key *k = loc.key;
    const uint32_t bs = gm_block_size(k->algorithm);
    if (bs == 0)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t mode = k->algorithm & 0x0F;
    const bool padded = static_cast<uint32_t>(k->padding_type) == padding_token;
    if (!padded && (mode == 1 || mode == 2) && length % bs != 0)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint64_t needed = (uint64_t{length} + bs - 1) / bs * bs + (padded && length % bs == 0 ? bs : 0);
    if (needed > UINT32_MAX)
        return R5_FAIL(SAR_INDATALENERR);
    const uint32_t capacity = *size;
    *size = static_cast<uint32_t>(needed);
    if (out == nullptr)
        return SAR_OK;
    if (capacity < needed)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);

    key_buffer &kb = k->buffer;
    buffer_reset reset{kb};
    status_t st = load_message(kb, data, length);
    if (st != SAR_OK)
        return st;
    std::vector<uint8_t> result;
    st = run_message(
        true, loc.device, ids_of(loc), kb, [&] { return encrypt_chunk(kb, bs); },
        [] { return size_t{cipher_reply_max}; }, result);
    if (st != SAR_OK)
        return st;
    *size = static_cast<uint32_t>(std::min<size_t>(result.size(), UINT32_MAX));
    if (result.size() > capacity)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    if (!result.empty())
        std::memcpy(out, result.data(), result.size());
    return SAR_OK;
}

status_t gm_decrypt(gm_sc_key *key, const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *size) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const key_location loc = find_key(gm_as_handle(key));
    if (loc.key == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (size == nullptr || (data == nullptr && length > 0))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t capacity = *size;
    *size = length;
    if (out == nullptr)
        return SAR_OK;
    if (capacity < length)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    gm_sc_key *k = loc.key;
    const uint32_t bs = gm_block_size(k->algorithm);
    if (bs == 0 || length % bs != 0)
        return R5_FAIL(SAR_INDATALENERR);
    const uint32_t padding = static_cast<uint32_t>(k->padding_type);

    key_buffer &kb = k->buffer;
    buffer_reset reset{kb};
    status_t st = load_message(kb, data, length);
    if (st != SAR_OK)
        return st;
    std::vector<uint8_t> result;
    // Each reply may fill at most what is left of the caller's buffer.
    auto room = [&] {
        return std::min<size_t>(capacity - std::min<size_t>(result.size(), capacity), exchange_reply_max);
    };
    st = run_message(
        false, loc.device, ids_of(loc), kb, [&] { return decrypt_chunk(kb, bs, padding); }, room, result);
    if (st != SAR_OK)
        return st;
    *size = static_cast<uint32_t>(result.size());
    if (!result.empty())
        std::memcpy(out, result.data(), result.size());
    return SAR_OK;
}

}  // namespace r5
