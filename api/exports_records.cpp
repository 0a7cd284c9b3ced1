// The user-information record, the seed and main keys, raw sector writes
// and the device-information query.
#include <cstdio>
#include <cstring>

#include "api/quibex_api.h"
#include "api/storage_files.h"
#include "api/token_entry.h"
#include "api/token_list.h"

using namespace r5;
using namespace r5::api;

namespace {

// The copies below move label_field_size bytes between a UserInfo label and a DeviceInfo label, so
// both fields must have the same size.
constexpr size_t label_field_size = sizeof(UserInfo::label);
static_assert(sizeof(DeviceInfo::Label) == label_field_size, "labels are 32 bytes");

// The token's DeviceInfo; zeroed when it cannot be read.
DeviceInfo read_device_info(token_entry *entry) {
    // A failed read resets info completely, so no partly filled field is used; the caller then
    // sees an empty label.
    DeviceInfo info{};
    if (gm_get_dev_info(entry->device, &info) != SAR_OK)
        info = DeviceInfo{};
    return info;
}

// Each label is read up to its NUL or to the field's end, so full-width unterminated labels
// compare correctly. For example, "abc" followed by different trailing bytes after the NUL still
// matches "abc".
bool same_label(const char *a, const char *b) {
    size_t la = strnlen(a, label_field_size);
    size_t lb = strnlen(b, label_field_size);
    return la == lb && std::memcmp(a, b, la) == 0;
}

status_t write_key_file(void *handle, const char *file, const unsigned char *key) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (key == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Always writes key_file_size bytes from key at offset 0, so the caller's buffer must hold
    // that many.
    status_t st = gm_write_file(entry->application, file, 0, key, key_file_size);
    set_last_error(st);
    return st;
}

}  // namespace

extern "C" {

uint32_t QuibexSetUserInfo(void *handle, UserInfo info) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    // The device label is read before the record is written, so the comparison below sees the old
    // label. If the read fails the label is all zeros, and any non-empty new label then counts as
    // different.
    DeviceInfo dev_info = read_device_info(entry);
    status_t st = gm_write_file(entry->application, config_file, 0, reinterpret_cast<const uint8_t *>(&info),
                                user_info_size);
    set_last_error(st);
    // The token's own label follows only a record that was written: a
    // refused write changes nothing.
    if (st == SAR_OK && !same_label(info.label, dev_info.Label)) {
        // The label command takes a terminated text; a label that fills its
        // field is refused by it, and the record stays written.
        char label[label_field_size + 1] = {};
        // At most label_field_size bytes are copied and the extra byte stays zero, so the text is
        // always terminated.
        std::memcpy(label, info.label, strnlen(info.label, label_field_size));
        // The label command's status is ignored; the export returns the status of the record
        // write.
        gm_set_label(entry->device, label);
    }
    return st;
}

uint32_t QuibexGetUserInfo(void *handle, UserInfo *info) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (info == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    UserInfo record{};
    // got starts at the full record size. The record is used whatever got comes back as, and any
    // bytes not read stay zero from record{}.
    uint32_t got = user_info_size;
    status_t st = gm_read_file(entry->application, config_file, 0, user_info_size,
                               reinterpret_cast<uint8_t *>(&record), &got);
    set_last_error(st);
    if (st != SAR_OK)
        return st;
    // An empty stored label is filled from the device label. If that device read fails, the label
    // stays empty and no error is reported.
    if (record.label[0] == '\0') {
        DeviceInfo dev_info = read_device_info(entry);
        std::memcpy(record.label, dev_info.Label, label_field_size);
    }
    *info = record;
    return st;
}

uint32_t QuibexSetSeedKey(void *handle, const unsigned char *seed) {
    return write_key_file(handle, seed_file, seed);
}

uint32_t QuibexSetMainKey(void *handle, const unsigned char *mainKey) {
    return write_key_file(handle, main_key_file, mainKey);
}

uint32_t QuibexWriteSectors(void *handle, uint32_t firstSector, uint32_t sectorCount,
                            const unsigned char *data) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    // Only the count is bounded here; firstSector is passed to the device as given. The result is
    // not stored as last error.
    if (data == nullptr || sectorCount > max_sector_count || entry->device == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    return gm_write_sectors(entry->device, sectorCount, firstSector, data);
}

uint32_t QuibexGetDeviceInfo(void *handle, uint32_t *kind, char *firmwareVersion) {
    export_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    token_entry *entry = lookup(handle);
    if (entry == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (kind == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    uint32_t device_kind = 0;
    // Both queries must succeed before anything is written to the caller, so kind stays unchanged
    // on any failure.
    status_t st = gm_get_device_kind(entry->device, &device_kind);
    if (st != SAR_OK)
        return st;
    DeviceInfo dev_info{};
    st = gm_get_dev_info(entry->device, &dev_info);
    if (st != SAR_OK)
        return st;
    *kind = device_kind;
    if (firmwareVersion != nullptr) {
        // At most "255.255": eight bytes with the NUL.
        char text[16];
        // For example, {1, 5} gives "1.05". n is the length without the NUL, so n + 1 bytes are
        // copied.
        int n = std::snprintf(text, sizeof text, "%d.%02d", dev_info.FirmwareVersion[0],
                              dev_info.FirmwareVersion[1]);
        std::memcpy(firmwareVersion, text, static_cast<size_t>(n) + 1);
    }
    return SAR_OK;
}

}  // extern "C"
