// Digests on the token, including the hash of a token file that never
// leaves it.
#include <algorithm>
#include <cstring>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command/ops_common.h"

namespace r5 {

namespace {

constexpr uint32_t digest_sha1 = 2;
constexpr size_t digest_reply_max = 256;

bool digest_accepted(uint32_t algorithm) {
    switch (algorithm) {
    case 1:
    case 2:
    case 4:
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83: return true;
    default: return false;
    }
}

uint32_t digest_length(uint32_t algorithm) {
    switch (algorithm) {
    case 1: return 32;
    case 2: return 20;
    case 4: return 32;
    case 0x81: return 16;
    default: return 0;
    }
}

// Every digest started here uses algorithm 2. The handle is created and appended to the device's
// digest list only after the token accepts DigestInit.
status_t start_digest(device_handle *dev, gm_sc_digest **out) {
    if (!digest_accepted(digest_sha1))
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_digest_init(static_cast<uint8_t>(digest_sha1));
    const status_t st = run_simple(dev, cmd);
    if (st != SAR_OK)
        return st;
    auto *digest = new gm_sc_digest;
    digest->algorithm = digest_sha1;
    dev->digests.append(static_cast<gm_handle *>(digest));
    *out = digest;
    return SAR_OK;
}

}  // namespace

status_t gm_digest_init(device_handle *dev, gm_sc_digest **out) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    return start_digest(found, out);
}

// Runs GetDevInfo first and ignores its content. Only a failure of that read stops the digest from
// starting.
status_t gm_digest_init_after_info(device_handle *dev, gm_sc_digest **out) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    std::vector<uint8_t> info;
    const status_t st = read_dev_info(found, info);
    if (st != SAR_OK)
        return st;
    return start_digest(found, out);
}

status_t gm_digest_update(gm_sc_digest *digest, const uint8_t *data, uint32_t length) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const digest_location loc = find_digest(gm_as_handle(digest));
    if (loc.digest == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (data == nullptr && length > 0)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // The data is sent in pieces of the device's chunk size, at least 1. A length of 0 sends
    // nothing, and then data may be null.
    const uint32_t c = std::max<uint32_t>(loc.device->max_command_data, 1);
    for (uint32_t pos = 0; pos < length;) {
        const uint32_t n = std::min(c, length - pos);
        gm_command cmd = cmd_digest_update(data + pos, n);
        const status_t st = run_simple(loc.device, cmd);
        if (st != SAR_OK)
            return st;
        pos += n;
    }
    return SAR_OK;
}

status_t gm_digest_file_update(gm_sc_digest *digest, application_handle *app) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const digest_location loc = find_digest(gm_as_handle(digest));
    if (loc.digest == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    FileAttribute attr{};
    // The file's size comes from GetFileInfo on the same application. The bytes themselves are
    // never read here, because each command names an offset and a length in the file.
    const status_t info = gm_get_file_info(app, seed_file, &attr);
    if (info != SAR_OK)
        return info;
    // file_offset_limit is 65536. A size above it is refused before any digest command is sent.
    if (attr.FileSize > file_offset_limit)
        return R5_FAIL(SAR_FAIL);  // the token reports a size its offsets cannot reach
    const uint32_t c = std::max<uint32_t>(dev->max_command_data, 1);
    uint32_t pos = 0;
    uint32_t remaining = attr.FileSize;
    // At least one command is always sent, even for an empty file, where a single update of 0
    // bytes runs. For example, a file of 5000 bytes with a chunk of 2016 is hashed as 2016, 2016
    // and 968.
    for (;;) {
        const uint32_t n = std::min(c, remaining);
        gm_command cmd = cmd_digest_file_update(app->application_id, pos, n);
        const status_t st = run_simple(dev, cmd);
        if (st != SAR_OK)
            return st;
        pos += n;
        remaining -= n;
        if (remaining == 0)
            return SAR_OK;
    }
}

status_t gm_digest_final(gm_sc_digest *digest, uint8_t *out, uint32_t *size) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    const digest_location loc = find_digest(gm_as_handle(digest));
    if (loc.digest == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (size == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    if (out == nullptr) {
        *size = digest_length(static_cast<uint32_t>(loc.digest->algorithm));
        return SAR_OK;
    }
    gm_command cmd = cmd_digest_final();
    uint8_t reply[digest_reply_max] = {};
    size_t n = 0;
    const run_result rr = run_command(loc.device, cmd, reply, sizeof(reply), &n);
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    // The final command has already run when the capacity is checked. The reply length is still
    // reported so that the caller can see the size needed.
    const uint32_t capacity = *size;
    *size = static_cast<uint32_t>(n);
    if (capacity < n)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    if (n > 0)
        std::memcpy(out, reply, n);
    return SAR_OK;
}

}  // namespace r5
