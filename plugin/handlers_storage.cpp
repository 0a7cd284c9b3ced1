// Handlers for the secure and user storage areas and the key files.
#include <vector>

#include "api/quibex_api.h"
#include "plugin/handlers.h"

namespace r5::plugin {

namespace {

// write_capacity bounds the decoded inData, and key_capacity bounds a decoded key. key_length is
// the number of bytes the key exports receive.
constexpr size_t write_capacity = 10752;
constexpr size_t key_capacity = 4096;
constexpr size_t key_length = 32;
constexpr size_t read_slack = 16;

using read_export = uint32_t(QUIBEX_CALL *)(void *, uint32_t, unsigned char *, uint32_t *);
using write_export = uint32_t(QUIBEX_CALL *)(void *, uint32_t, const unsigned char *, uint32_t);
using key_export = uint32_t(QUIBEX_CALL *)(void *, const unsigned char *);

// The three read handlers share this routine and differ only in the export they pass in.
status_t read_area(request_context &ctx, read_export read) {
    uint32_t len = 0, offset = 0;
    if (!ctx.in.read_number("inDataLen", len) || !ctx.in.read_number("offset", offset))
        return SAR_INVALIDPARAMERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    // The export reads what the area holds from the offset, up to want.
    const uint32_t want = len < read_ceiling ? len : static_cast<uint32_t>(read_ceiling);
    // For example, inDataLen 4294967295 asks for read_ceiling bytes. The buffer adds 16 spare
    // bytes, and the count the export reports back is clamped to want before it goes into outData.
    std::vector<uint8_t> out(static_cast<size_t>(want) + read_slack, 0);
    uint32_t got = want;
    // offset is passed to the export as given; no range check is made here.
    status_t st = read(ctx.handle, offset, out.data(), &got);
    if (st == SAR_OK)
        ctx.out.set_bytes("outData", out.data(), got <= want ? got : want);
    return st;
}

status_t write_area(request_context &ctx, write_export write) {
    uint32_t offset = 0;
    std::vector<uint8_t> data;
    if (!ctx.in.read_number("offset", offset))
        return SAR_INVALIDPARAMERR;
    if (status_t st = ctx.in.read_bytes("inData", write_capacity, data))
        return st;
    if (status_t st = check_handle(ctx.handle))
        return st;
    // The offset and the decoded length go to the export as given, after the parse and the handle
    // check.
    return write(ctx.handle, offset, data.data(), static_cast<uint32_t>(data.size()));
}

status_t set_key(request_context &ctx, const char *member, key_export set) {
    std::vector<uint8_t> key;
    // member names the field that is decoded, so the seed-key and main-key handlers differ only in
    // that name and in the export.
    if (status_t st = ctx.in.read_bytes(member, key_capacity, key))
        return st;
    if (status_t st = check_handle(ctx.handle))
        return st;
    // The resize both pads and cuts: 20 decoded bytes gain 12 zeros, and 40 decoded bytes keep
    // only the first 32.
    key.resize(key_length, 0);  // zero-filled beyond the decoded bytes
    return set(ctx.handle, key.data());
}

}  // namespace

status_t handle_read_secure_storage(request_context &ctx) { return read_area(ctx, QuibexReadSecureStorage); }

status_t handle_write_secure_storage(request_context &ctx) {
    return write_area(ctx, QuibexWriteSecureStorage);
}

status_t handle_read_user_storage(request_context &ctx) { return read_area(ctx, QuibexReadUserStorage); }

status_t handle_write_user_storage(request_context &ctx) { return write_area(ctx, QuibexWriteUserStorage); }

status_t handle_read_secure_storage_by_admin(request_context &ctx) {
    return read_area(ctx, QuibexReadSecureStorageByAdmin);
}

status_t handle_write_secure_storage_by_admin(request_context &ctx) {
    return write_area(ctx, QuibexWriteSecureStorageByAdmin);
}

status_t handle_set_seed_key(request_context &ctx) { return set_key(ctx, "seedKey", QuibexSetSeedKey); }

status_t handle_set_main_key(request_context &ctx) { return set_key(ctx, "mainKey", QuibexSetMainKey); }

}  // namespace r5::plugin
