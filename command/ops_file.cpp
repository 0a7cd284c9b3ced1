// Token files: attributes, plain and enciphered reads and writes, and the
// raw sector write of disk-class tokens.
#include <algorithm>
#include <cstring>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command/ops_common.h"
#include "device/device_base.h"

namespace r5 {

namespace {

constexpr size_t file_info_reply_min = 12;
// The limit counts the terminator, so names of 1 to 31 characters are accepted.
constexpr size_t file_name_max = 32;  // names of 32 characters or more are refused by GetFileInfo

// Both the start and the end must stay within the 16-bit offset range. For example, offset 65000
// with length 600 ends at 65600 and is refused, while offset 65535 with length 1 is accepted.
bool span_addressable(uint32_t offset, uint32_t length) {
    return uint64_t{offset} + length <= file_offset_limit && offset < file_offset_limit;
}

// The chunk size of dev's token.
uint32_t chunk_of(const device_handle *dev) { return std::max<uint32_t>(dev->max_command_data, 2); }

// A file name the file commands carry: 1 to 31 characters.
bool file_name_ok(const char *name, size_t *len) {
    *len = strnlen(name, file_name_max);
    // Measures at most 32 characters, so an over-long name is refused without reading the whole
    // string.
    return *len > 0 && *len < file_name_max;
}

// Status of a failed piece of a write: the write did not complete, and a
// piece whose exchange failed may have been stored (a repeatable piece is
// sent up to three times), so a transport failure says the outcome of the
// range is unknown (0x0A000002) rather than a plain failure.
status_t write_piece_status(const gm_command &cmd, run_result rr) {
    // A failure that device_removed reports falls through to the ordinary status, as do all
    // non-transport failures.
    if (rr == run_result::exchange_failed && !device_removed(cmd, rr))
        return R5_FAIL(SAR_OUTCOME_UNKNOWN);
    return run_status(cmd, rr);
}

// Gathers the application, container and key numbers that the enciphered file commands carry.
key_ids ids_of(const key_location &loc) {
    return key_ids{loc.application->application_id, static_cast<uint32_t>(loc.container->container_id),
                   static_cast<uint32_t>(loc.key->key_id)};
}

}  // namespace

status_t gm_get_file_info(application_handle *app, const char *name, FileAttribute *attr) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (name == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    size_t len = 0;
    if (!file_name_ok(name, &len))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_get_file_info(app->application_id, name, len);
    std::vector<uint8_t> reply(exchange_reply_max, 0);
    // The reply must hold at least 12 bytes: a big-endian size and then two 4-byte rights fields.
    const run_result rr = run_command(dev, cmd, reply.data(), reply.size(), nullptr, file_info_reply_min);
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    // A null attr turns the call into an existence check.
    if (attr != nullptr) {
        std::memset(attr, 0, sizeof(*attr));
        std::memcpy(attr->FileName, name, len);
        attr->FileSize = get_be32(reply.data());
        std::memcpy(&attr->ReadRights, reply.data() + 4, 4);
        std::memcpy(&attr->WriteRights, reply.data() + 8, 4);
    }
    return SAR_OK;
}

status_t gm_read_file(application_handle *app, const char *name, uint32_t offset, uint32_t length,
                      uint8_t *out, uint32_t *size) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (name == nullptr || size == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t capacity = *size;
    *size = length;
    if (capacity < length)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    size_t name_len = 0;
    if ((out == nullptr && length > 0) || !span_addressable(offset, length) || !file_name_ok(name, &name_len))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t c = chunk_of(dev);
    std::vector<uint8_t> data(length, 0);
    uint32_t total = 0;
    uint32_t remaining = length;
    // Each piece names the file again and asks for the next offset. For example, with length 5000,
    // a chunk of 2016 and a file that ends after 3000 bytes, the pieces return 2016 and 984, the
    // loop stops, and *size is 3000.
    while (remaining > 0) {
        const uint32_t ask = std::min(remaining, c);
        gm_command cmd = cmd_read_file(app->application_id, offset + total, ask, name, name_len);
        size_t got = 0;
        const run_result rr = run_command(dev, cmd, data.data() + total, ask, &got);
        if (rr != run_result::ok)
            return run_status(cmd, rr);
        total += static_cast<uint32_t>(got);
        remaining -= ask;
        if (got < ask)
            break;  // the file ended
    }
    if (total > 0)
        std::memcpy(out, data.data(), total);
    *size = total;
    return SAR_OK;
}

status_t gm_write_file(application_handle *app, const char *name, uint32_t offset, const uint8_t *data,
                       uint32_t length) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    size_t name_len = 0;
    if (name == nullptr || (data == nullptr && length > 0) || !span_addressable(offset, length) ||
        !file_name_ok(name, &name_len))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t c = chunk_of(dev);
    uint32_t pos = 0;
    while (pos < length) {
        const uint32_t n = std::min(length - pos, c);
        // Every piece carries the file name. Both the name and the data piece must fit the chunk
        // limit, which is why the chunk size reserves room for the WriteFile header.
        gm_command cmd = cmd_write_file(app->application_id, offset + pos, name, name_len, data + pos, n);
        // The reply content is not kept. Only the run result decides whether the next piece is
        // sent.
        const run_result rr = run_command(dev, cmd, nullptr, exchange_reply_max, nullptr);
        if (rr != run_result::ok)
            return write_piece_status(cmd, rr);
        pos += n;
    }
    return SAR_OK;
}

status_t gm_crypt_read_file(gm_sc_key *key, uint32_t offset, uint32_t length, uint8_t *out, uint32_t *size) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const key_location loc = find_key(gm_as_handle(key));
    if (loc.key == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (size == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const uint32_t capacity = *size;
    *size = length;
    if (capacity < length)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    if (out == nullptr || !span_addressable(offset, length))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const key_ids ids = ids_of(loc);
    device_handle *dev = loc.device;
    // Enciphered transfers move half a chunk per command. chunk_of is at least 2, so h is at least
    // 1.
    const uint32_t h = chunk_of(dev) / 2;
    std::vector<uint8_t> data;
    uint32_t remaining = length;

    // Reads one chunk, never accepting more than still fits the caller's buffer.
    // Reads one chunk, never accepting more than still fits the caller's
    // buffer; a status code.
    auto read_chunk = [&](uint32_t ask, bool final_chunk, size_t *got) {
        // room limits how much of the caller's capacity this chunk may use. The token's offset
        // advances by the bytes actually received so far, not by the bytes asked for.
        const size_t room = capacity - data.size();
        const size_t at = data.size();
        data.resize(at + std::min<size_t>(ask, room));
        gm_command cmd = cmd_crypt_read_file(ids.app_id, ids.container_id, ids.key_id,
                                             offset + static_cast<uint32_t>(at), ask, final_chunk);
        const run_result rr = run_command(dev, cmd, data.data() + at, data.size() - at, got);
        // On failure the staging buffer is trimmed back, so it holds only the bytes that were
        // received.
        data.resize(rr == run_result::ok ? at + *got : at);
        return run_status(cmd, rr);
    };

    // Full half chunks are read while at least h remain. For example, with h 1008 and length 2500,
    // the reads are 1008 and 1008 (not final) and then 484 marked final.
    if (remaining >= h) {
        for (;;) {
            size_t got = 0;
            const status_t st = read_chunk(h, false, &got);
            if (st != SAR_OK)
                return st;
            if (got < h) {
                // After a short reply, the final read asks for one more half chunk no matter how
                // much was requested.
                remaining = h;
                break;
            }
            remaining -= h;
            if (remaining < h)
                break;
        }
    }
    // Last chunk: the remainder, or a further half chunk after a short one
    // (the token then has nothing more to give).
    size_t got = 0;
    const status_t st = read_chunk(remaining, true, &got);
    if (st != SAR_OK)
        return st;
    if (!data.empty())
        std::memcpy(out, data.data(), data.size());
    *size = static_cast<uint32_t>(data.size());
    return SAR_OK;
}

status_t gm_crypt_write_file(gm_sc_key *key, uint32_t offset, const uint8_t *data, uint32_t length) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const key_location loc = find_key(gm_as_handle(key));
    if (loc.key == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if ((data == nullptr && length > 0) || !span_addressable(offset, length))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    const key_ids ids = ids_of(loc);
    device_handle *dev = loc.device;
    const uint32_t h = chunk_of(dev) / 2;
    uint32_t pos = 0;
    // Every full half chunk goes as a non-final piece, and the remainder always goes as the final
    // piece, even when it is empty. For example, with h 1008 and length 2016, the token gets two
    // pieces and then a final piece of 0 bytes.
    while (length - pos >= h) {
        gm_command cmd = cmd_crypt_write_file(ids.app_id, ids.container_id, ids.key_id, offset + pos,
                                              data + pos, h, false);
        const run_result rr = run_command(dev, cmd, nullptr, exchange_reply_max, nullptr);
        if (rr != run_result::ok)
            return write_piece_status(cmd, rr);
        pos += h;
    }
    gm_command cmd = cmd_crypt_write_file(ids.app_id, ids.container_id, ids.key_id, offset + pos,
                                          data != nullptr ? data + pos : nullptr, length - pos, true);
    const run_result rr = run_command(dev, cmd, nullptr, exchange_reply_max, nullptr);
    return rr == run_result::ok ? SAR_OK : write_piece_status(cmd, rr);
}

status_t gm_write_sectors(device_handle *dev, uint32_t count, uint32_t first, const uint8_t *data) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    constexpr uint32_t sector_size = 2048;
    // count is written into two bytes of the block, so anything above 0xFFFF is refused. The data
    // length sent is count times 2048.
    if (count > 0xFFFF || (data == nullptr && count > 0))
        return R5_FAIL(SAR_INVALIDPARAMERR);  // the count field is 16 bits
    uint8_t block[16] = {};
    block[0] = 0x2A;  // WRITE(10)
    // The first sector goes into bytes 2 to 5 big-endian, and the count into bytes 7 and 8. The
    // other bytes of the 16-byte block stay zero.
    block[2] = static_cast<uint8_t>(first >> 24);
    block[3] = static_cast<uint8_t>(first >> 16);
    block[4] = static_cast<uint8_t>(first >> 8);
    block[5] = static_cast<uint8_t>(first);
    block[7] = static_cast<uint8_t>(count >> 8);
    block[8] = static_cast<uint8_t>(count);
    device_base *d = listed_device(found);
    if (d == nullptr) {
        found->last_status_word = sw_not_listed;
        return R5_FAIL(SAR_DEVICE_REMOVED);
    }
    if (d->send_raw(block, sizeof(block), data, size_t{count} * sector_size) != 0) {
        // Each outcome records a status word on the handle: not listed, send failed or ok.
        found->last_status_word = sw_send_failed;
        return map_status_word(sw_send_failed);
    }
    found->last_status_word = sw_ok;
    return SAR_OK;
}

}  // namespace r5
