// The secret bytes of each command, for the diagnostics dumps.
#include "command/frame_mask.h"

#include <cstring>
#include <mutex>

#include "command/commands.h"
#include "device/device_base.h"

namespace r5 {

namespace {

constexpr size_t header_len = 4;
constexpr size_t whole_data = 0;  // secret_from: every byte of the data field

// A command with a secret, and the first secret byte of its data field.
struct secret_rule {
    uint8_t cla;
    uint8_t ins;
    size_t secret_from;
};

// Application ID (2), then the PIN block and MAC; application ID,
// container ID (2), algorithm (4), then the key.
const secret_rule rules[] = {
    {0x80, 0x18, 2},  // VerifyPin: protected challenge
    {0x84, 0x16, 2},  // ChangePin: protected new PIN, MAC
    {0x84, 0x1A, 2},  // UnblockPin: protected new PIN, MAC; RemoteUnblockPin: proof
    {0xC0, 0x12, 8},  // SetSessionKey: the key
};

constexpr uint8_t write_file_cla = 0x80;
constexpr uint8_t write_file_ins = 0x3A;

// WriteFile: app (2), offset (2), name length (2), name, data length (2),
// data. The data of a key file is secret.
bool key_file_write(const uint8_t *data, size_t len, size_t *secret_from) {
    if (len < 6)
        return false;
    const size_t name_len = get_be16(data + 4);
    if (len < 6 + name_len)
        return false;
    const char *name = reinterpret_cast<const char *>(data + 6);
    for (const char *file : {key_file, seed_file}) {
        if (name_len == std::strlen(file) && std::memcmp(name, file, name_len) == 0) {
            *secret_from = 6 + name_len + 2;
            return true;
        }
    }
    return false;
}

}  // namespace

void command_secret_ranges(const uint8_t *apdu, size_t len, std::vector<logging::byte_range> &out) {
    if (apdu == nullptr || len <= header_len)
        return;
    // The data field: short (Lc at 4) or extended (00, Lc at 5-6) form.
    size_t data_at = 0, data_len = 0;
    if (apdu[4] == 0 && len > 7) {
        data_at = 7;
        data_len = get_be16(apdu + 5);
    } else if (apdu[4] != 0 && len > 5) {
        data_at = 5;
        data_len = apdu[4];
    }
    const bool parsed = data_at > 0 && data_at + data_len <= len;
    size_t secret_from = whole_data;
    bool secret = false;
    for (const secret_rule &r : rules) {
        if (apdu[0] == r.cla && apdu[1] == r.ins) {
            secret = true;
            secret_from = r.secret_from;
        }
    }
    if (!secret && apdu[0] == write_file_cla && apdu[1] == write_file_ins)
        secret = !parsed || key_file_write(apdu + data_at, data_len, &secret_from);
    if (!secret)
        return;
    if (!parsed || secret_from >= data_len) {
        out.push_back({header_len, len - header_len});  // cannot tell: hide it all
        return;
    }
    out.push_back({data_at + secret_from, data_len - secret_from});
}

void install_frame_mask() {
    static std::once_flag once;
    std::call_once(once, [] {
        logging::set_mask_hook(
            [](const char *what, const uint8_t *data, size_t len, std::vector<logging::byte_range> &masked) {
                if (std::strcmp(what, device_trace_command) == 0)
                    command_secret_ranges(data, len, masked);
            });
    });
}

}  // namespace r5
