// Finding, opening and closing tokens; device information, label, LED,
// random numbers and device kind.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command/ops_common.h"
#include "device/device_base.h"
#include "device/device_manager.h"

namespace r5 {

namespace {

// GetDevInfo through run (a device object or a handle); the reply goes to
// reply, its status is returned.
template <class Run> status_t dev_info_with(Run run, std::vector<uint8_t> &reply) {
    // The buffer is sized for the largest accepted reply, and dev_info_reply_min is passed so that
    // a shorter reply fails; a successful reply is therefore always long enough for the fixed
    // offsets read later, up to byte 225.
    gm_command cmd = cmd_get_dev_info();
    reply.assign(dev_info_reply_max, 0);
    size_t n = 0;
    const run_result rr = run(cmd, reply.data(), reply.size(), &n, dev_info_reply_min);
    if (rr != run_result::ok)
        return run_status(cmd, rr);
    reply.resize(n);
    return SAR_OK;
}

}  // namespace

// Wraps run_command on a device handle into the callable that dev_info_with expects;
// filter_devices builds the same shape around discovery_run, which uses one try per command.
status_t read_dev_info(device_handle *dev, std::vector<uint8_t> &reply) {
    return dev_info_with([dev](gm_command &cmd, uint8_t *out, size_t cap, size_t *n,
                               size_t min) { return run_command(dev, cmd, out, cap, n, min); },
                         reply);
}

// The reply must hold at least 226 bytes. Fields are copied at fixed offsets, and the three space
// values are read big-endian. The two buffer limits come from the 16-bit size at byte 224: a
// reported 1024 gives MaxBufferSize 992 and MaxECCBufferSize 923.
void build_device_info(const std::vector<uint8_t> &reply, DeviceInfo *info) {
    const uint8_t *r = reply.data();
    std::memset(info, 0, sizeof(*info));
    std::memcpy(info->Version, r + 0, 2);
    std::memcpy(info->Manufacturer, r + 4, 64);
    std::memcpy(info->Issuer, r + 68, 64);
    std::memcpy(info->Label, r + 132, 32);
    std::memcpy(info->SerialNumber, r + 164, 32);
    std::memcpy(info->HWVersion, r + 196, 2);
    std::memcpy(info->FirmwareVersion, r + 198, 2);
    std::memcpy(info->AlgSymCap, r + 200, 4);
    std::memcpy(info->AlgAsymCap, r + 204, 4);
    std::memcpy(info->AlgHashCap, r + 208, 4);
    std::memcpy(info->DevAuthAlgId, r + 212, 4);
    info->TotalSpace = get_be32(r + 216);
    info->FreeSpace = get_be32(r + 220);
    const uint32_t buffer_size = get_be16(r + dev_info_buffer_size_offset);
    info->MaxECCBufferSize = buffer_size - 101;
    info->MaxBufferSize = buffer_size - 32;
}

// Signed 64-bit arithmetic keeps the subtractions from wrapping. For example, reported 1024 with
// no class limit gives most 2016 and chunk 992. With max_command 512, most becomes 466 and the
// chunk 466. Reported 40 gives 8, which is raised to 16. A max_command of 50 leaves 4, and the max
// step lifts that back to 16.
uint32_t chunk_size_from_buffer_size(uint32_t reported, size_t max_command) {
    int64_t most = chunk_size_max;
    if (max_command > 0)
        most = std::min<int64_t>(most, static_cast<int64_t>(max_command) - chunk_command_overhead);
    most = std::max<int64_t>(most, chunk_size_min);
    const int64_t chunk = int64_t{reported} - 32;
    return static_cast<uint32_t>(std::clamp<int64_t>(chunk, chunk_size_min, most));
}

uint32_t post_send_delay_for(uint8_t hardware_version_major) { return hardware_version_major < 2 ? 3 : 0; }

namespace {

// True when the OEM reply names another model than ours.
bool foreign_oem(const uint8_t *oem, size_t len) {
    // A first byte of 0xFF or 0 counts as no OEM text, so such a token is kept.
    if (len == 0 || oem[0] == 0xFF || oem[0] == 0)
        return false;  // empty
    // A model word of "*" accepts every model.
    if (std::strcmp(model_word, "*") == 0)
        return false;
    const size_t text_len = strnlen(reinterpret_cast<const char *>(oem), len);
    const size_t model_len = std::strlen(model_word);
    // The text must match the model word exactly in length as well as content, so a longer name
    // that starts with the word still counts as foreign.
    return !(text_len == model_len && std::memcmp(oem, model_word, model_len) == 0);
}

// Snapshots the manager's list so that callers can remove devices while walking it. It stops after
// 4 * discover_max_paths + 1 entries.
std::vector<device_base *> listed_devices() {
    std::vector<device_base *> out;
    device_manager &mgr = the_device_manager();
    mk_node *cursor = nullptr;
    for (device_base *d = mgr.first(&cursor); d != nullptr; d = mgr.next(&cursor)) {
        out.push_back(d);
        if (out.size() > 4 * discover_max_paths)
            break;  // a list cannot be longer; guards against a looping walk
    }
    return out;
}

// One discovery command on dev: one try, within the discovery time-out.
run_result discovery_run(device_base *dev, gm_command &cmd, uint8_t *out, size_t cap, size_t *n,
                         size_t min = 0) {
    // A single try means a silent token costs one time-out, not one per retry.
    exchange_options once;
    once.tries = 1;
    return run_command(dev, cmd, out, cap, n, min, once);
}

// Shortens a device's time-out for discovery and gives it back after.
class discovery_timeout {
public:
    // A saved time-out of 0 is treated as having no limit and is shortened to the discovery
    // time-out, like any longer value. A shorter value is kept as it is.
    explicit discovery_timeout(device_base *dev) : dev_(dev), saved_(dev->timeout()) {
        if (saved_ == 0 || saved_ > discovery_timeout_ms)
            dev_->set_timeout(discovery_timeout_ms);
    }
    // The saved time-out is restored only while the manager still lists the device, because
    // filter_devices may remove it during the walk.
    ~discovery_timeout() {
        if (the_device_manager().contains(dev_))
            dev_->set_timeout(saved_);
    }
    discovery_timeout(const discovery_timeout &) = delete;
    discovery_timeout &operator=(const discovery_timeout &) = delete;

private:
    device_base *dev_;
    uint32_t saved_;
};

}  // namespace

void filter_devices(std::string &list) {
    device_manager &mgr = the_device_manager();
    for (device_base *dev : listed_devices()) {
        // Devices already gone from the manager, and those that fail to open, are skipped without
        // any command.
        if (!mgr.contains(dev) || dev->open() != 0)
            continue;
        discovery_timeout limit(dev);
        uint8_t oem[128] = {};
        size_t oem_len = 0;
        gm_command oem_cmd = cmd_read_oem_info(sizeof(oem));
        // Results other than ok and exchange_failed, such as a status error, fall through below,
        // so a token that refuses the OEM read is still listed.
        const run_result oem_rr = discovery_run(dev, oem_cmd, oem, sizeof(oem), &oem_len);
        if (!mgr.contains(dev))
            continue;  // lost during the read
        if (oem_rr == run_result::exchange_failed) {
            dev->close();  // no answer: left out after this one time-out
            continue;
        }
        // Only a token whose OEM read succeeded and names another model is removed from the
        // manager.
        if (oem_rr == run_result::ok && foreign_oem(oem, oem_len)) {
            dev->close();
            mgr.remove_device(dev);
            continue;
        }
        std::vector<uint8_t> info;
        const status_t info_st =
            dev_info_with([dev](gm_command &cmd, uint8_t *out, size_t cap, size_t *n,
                                size_t min) { return discovery_run(dev, cmd, out, cap, n, min); },
                          info);
        // The info read is checked for membership again because the device can disappear during
        // the exchange.
        if (info_st != SAR_OK || !mgr.contains(dev))
            continue;
        dev->set_post_send_delay(post_send_delay_for(info[dev_info_hw_version_offset]));
        // The buffer has one extra zeroed byte, so the 32-byte serial is always NUL-terminated
        // even when it fills every byte.
        char serial[dev_info_serial_len + 1] = {};
        std::memcpy(serial, info.data() + dev_info_serial_offset, dev_info_serial_len);
        dev->set_id(serial);
        const char *id = dev->get_id();
        const size_t id_len = id != nullptr ? strnlen(id, device_path_max) : 0;
        // A name that would push the list past 4096 bytes is skipped. Later, shorter names can
        // still fit.
        if (list.size() + id_len + 1 > device_list_max)
            continue;  // no room left in the work buffer
        list.append(id != nullptr ? id : "", id_len);
        list.push_back('\0');
    }
}

status_t gm_find_devices(uint32_t *size, char *out) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    if (size == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    device_manager &mgr = the_device_manager();
    // Refresh returns the number of candidate paths before any filtering.
    const size_t candidates = mgr.refresh(device_filter_text());
    mgr.purge();
    if (out == nullptr || candidates == 0) {
        *size = candidates == 0 ? 0 : static_cast<uint32_t>(candidates * 32 + 2);
        return SAR_OK;
    }
    mgr.purge();
    std::string list;
    filter_devices(list);
    // The list ends with an extra NUL after the last name. With an out-of-range copy of one more
    // NUL below, names "A" and "BC" become "A\0BC\0\0" plus a terminator, so 7 is reported.
    list.push_back('\0');
    const uint32_t capacity = *size;
    *size = static_cast<uint32_t>(list.size() + 1);
    if (capacity < list.size() + 1)
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    std::memcpy(out, list.data(), list.size());
    out[list.size()] = '\0';
    return SAR_OK;
}

namespace {

// open_status means a command failed after the device opened, and its code is then in *status.
enum : int { open_ok = 0, open_not_found = 1, open_failed = 2, open_status = 3 };

// Matches by the identity that filter_devices assigned, which is the serial number, comparing at
// most device_path_max characters.
device_base *device_named(const char *name) {
    for (device_base *d : listed_devices()) {
        const char *id = d->get_id();
        if (id != nullptr && std::strncmp(id, name, device_path_max) == 0)
            return d;
    }
    return nullptr;
}

// One attempt to open the token named in handle; *status gets the code of a
// failing command.
int try_open(device_handle &handle, status_t *status) {
    device_base *dev = device_named(handle.name);
    if (dev == nullptr)
        return open_not_found;
    if (dev->open() != 0)
        return open_failed;
    // The handle is bound before GetDevInfo because read_dev_info runs its command through this
    // handle.
    handle.device = dev;
    handle.device_instance = dev->instance();
    handle.opened = 1;
    std::vector<uint8_t> info;
    *status = read_dev_info(&handle, info);
    if (*status != SAR_OK)
        return open_status;
    // The token's own values decide its own exchanges, whatever else was
    // opened before or after it.
    const uint32_t reported = get_be16(info.data() + dev_info_buffer_size_offset);
    handle.max_command_data = chunk_size_from_buffer_size(reported, dev->max_command_length());
    uint32_t max_transfer = 0;
    // The handle's max_transfer changes only when the device answers the query.
    if (dev->query_max_transfer(&max_transfer) == 0)
        handle.max_transfer = max_transfer;
    dev->set_post_send_delay(post_send_delay_for(info[dev_info_hw_version_offset]));
    return open_ok;
}

}  // namespace

status_t gm_open_device(const char *name, device_handle **out) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    if (name == nullptr || name[0] == '\0' || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    if (strnlen(name, device_name_max) >= device_name_max)
        return R5_FAIL(SAR_INVALIDPARAMERR);  // no device identity is that long
    auto *handle = new device_handle;
    copy_name(handle->name, sizeof(handle->name), name);
    status_t status = SAR_OK;
    int rc = try_open(*handle, &status);
    // An unknown name triggers one refresh and filtering walk, which assigns serial identities to
    // new tokens, and then exactly one more try.
    if (rc == open_not_found) {
        device_manager &mgr = the_device_manager();
        const size_t found = mgr.refresh(device_filter_text());
        mgr.purge();
        if (found == 0) {
            delete handle;
            return R5_FAIL(SAR_NO_TOKEN);
        }
        mgr.purge();
        std::string scratch;
        filter_devices(scratch);
        rc = try_open(*handle, &status);
    }
    if (rc != open_ok) {
        delete handle;
        // A failing command's own status is returned. Both lookup and open failures report the
        // device as removed.
        if (rc == open_status)
            return status;
        return R5_FAIL(SAR_DEVICE_REMOVED);
    }
    device_handles().append(handle);
    *out = handle;
    return SAR_OK;
}

status_t gm_close_device(device_handle *dev) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Only a named handle unlocks its listed device. The handle is dropped from the handle list
    // either way.
    if (found->name[0] != '\0') {
        if (device_base *d = listed_device(found))
            d->unlock();
    }
    device_handles().drop(found);
    return SAR_OK;
}

status_t gm_get_dev_info(device_handle *dev, DeviceInfo *info) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || info == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    std::vector<uint8_t> reply;
    const status_t st = read_dev_info(found, reply);
    if (st != SAR_OK)
        return st;
    build_device_info(reply, info);
    return SAR_OK;
}

status_t gm_set_label(device_handle *dev, const char *label) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || label == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // A label must be 1 to 31 characters. Reading stops at 32, so a longer string is refused
    // without scanning past that point.
    const size_t len = strnlen(label, 32);
    if (len == 0 || len >= 32)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_set_label(label, len);
    return run_simple(found, cmd);
}

status_t gm_led_control(device_handle *dev, uint8_t mode) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    gm_command cmd = cmd_led_control(mode);
    return run_simple(found, cmd);
}

status_t gm_gen_random(device_handle *dev, uint8_t *out, uint32_t count) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // Random bytes are requested in pieces of at most 1024. For example, 2500 bytes takes 1024,
    // 1024 and 452. Each piece must return in full because its length is passed as the minimum.
    constexpr uint32_t piece_max = 1024;
    std::vector<uint8_t> bytes;
    // The bytes are staged so that out is written only after every piece succeeds. A count of 0
    // sends nothing and returns SAR_OK.
    if (!try_resize(bytes, count))
        return R5_FAIL(SAR_FAIL);
    uint32_t pos = 0;
    while (pos < count) {
        const uint32_t piece = std::min(piece_max, count - pos);
        gm_command cmd = cmd_gen_random(0, piece);
        const run_result rr = run_command(found, cmd, bytes.data() + pos, piece, nullptr, piece);
        if (rr != run_result::ok)
            return run_status(cmd, rr);
        pos += piece;
    }
    if (count > 0)
        std::memcpy(out, bytes.data(), count);
    return SAR_OK;
}

status_t gm_get_device_kind(device_handle *dev, uint32_t *kind) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr || kind == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // The device kind comes from the transport: 1 when is_hid reports true, else 0.
    device_base *d = listed_device(found);
    if (d == nullptr) {
        // The handle records a not-listed status word, which gm_last_status_word can read back.
        found->last_status_word = sw_not_listed;
        return R5_FAIL(SAR_DEVICE_REMOVED);
    }
    *kind = static_cast<uint32_t>(d->is_hid());
    return SAR_OK;
}

bool gm_device_valid(device_handle *dev) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    return found != nullptr && found->opened != 0;
}

bool gm_application_valid(application_handle *app) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    return find_application(app) != nullptr;
}

uint32_t gm_last_status_word(device_handle *dev) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    // An unknown handle yields 0 instead of an error.
    return found != nullptr ? found->last_status_word : 0;
}

uint32_t gm_command_chunk_size(device_handle *dev) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    // The value is the chunk size computed when the device was opened, or 0 for an unknown handle.
    return found != nullptr ? found->max_command_data : 0;
}

}  // namespace r5

namespace r5 {

// Both allocation failures and a size beyond the vector's maximum are reported as false. The
// vector is left unchanged in either case.
bool try_resize(std::vector<uint8_t> &bytes, size_t n) {
    try {
        bytes.resize(n, 0);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
}

}  // namespace r5
