// Command dispatch, durable-state saving and the virtual disk area.
#include "token.h"

#include "state_file.h"

#include <cstdio>
#include <cstring>

namespace r5::vtoken {

namespace {

struct command_entry {
    uint8_t ins;
    uint8_t cla;
};

// The class byte each instruction comes with.
constexpr command_entry command_table[] = {
    {0x02, 0x80}, {0x04, 0x80}, {0x0A, 0xC0}, {0x12, 0xC0}, {0x14, 0x80}, {0x16, 0x84},
    {0x18, 0x80}, {0x1A, 0x84}, {0x26, 0x80}, {0x28, 0x80}, {0x36, 0x80}, {0x38, 0x80},
    {0x3A, 0x80}, {0x40, 0xC0}, {0x42, 0x80}, {0x50, 0x80}, {0x54, 0xC0}, {0x56, 0xC0},
    {0x60, 0xC0}, {0x90, 0xC0}, {0xA4, 0x80}, {0xA8, 0x80}, {0xAA, 0x80}, {0xAC, 0x80},
    {0xB0, 0x80}, {0xB2, 0x80}, {0xB4, 0x80}, {0xB8, 0x80}, {0xBA, 0x80}, {0xC4, 0x80},
};

}  // namespace

token::token(token_state st, std::string state_path)
    : st_(std::move(st)), state_path_(std::move(state_path)) {}

void token::power_loss() {
    std::lock_guard<std::mutex> lock(mu_);
    security_[0] = app_security{};
    security_[1] = app_security{};
    challenge8_.reset();
    challenge16_.reset();
    keys_.clear();
    digest_.reset();
}

bytes token::execute(const uint8_t *cmd, size_t len, size_t max_reply_data) {
    std::lock_guard<std::mutex> lock(mu_);
    apdu a;
    uint16_t status = parse_apdu(cmd, len, a);
    if (status != sw::ok)
        return make_reply({}, status);
    max_reply_ = max_reply_data;
    dirty_ = false;
    bytes out;
    status = dispatch(a, out);
    if (status == sw::ok && a.has_le && out.size() > a.le)
        status = sw::wrong_length;
    if (out.size() > max_reply_data)
        status = sw::wrong_length;
    if (status != sw::ok)
        out.clear();
    if (dirty_ && !persist()) {
        out.clear();
        status = sw::memory_failure;
    }
    return make_reply(out, status);
}

uint16_t token::dispatch(const apdu &a, bytes &out) {
    if (a.cla != 0x80 && a.cla != 0x84 && a.cla != 0xC0)
        return sw::cla_not_supported;
    const command_entry *entry = nullptr;
    for (const auto &e : command_table)
        if (e.ins == a.ins)
            entry = &e;
    if (entry == nullptr)
        return sw::ins_not_supported;
    if (entry->cla != a.cla)
        return sw::cla_not_supported;
    switch (a.ins) {
    case 0x02: return cmd_set_label(a, out);
    case 0x04: return cmd_get_dev_info(a, out);
    case 0x0A: return cmd_read_oem_info(a, out);
    case 0x12: return cmd_set_session_key(a, out);
    case 0x14: return cmd_get_pin_info(a, out);
    case 0x16: return cmd_change_pin(a, out);
    case 0x18: return cmd_verify_pin(a, out);
    case 0x1A: return a.p1 == 1 ? cmd_remote_unblock_pin(a, out) : cmd_unblock_pin(a, out);
    case 0x26: return cmd_open_application(a, out);
    case 0x28: return cmd_close_application(a, out);
    case 0x36: return cmd_get_file_info(a, out);
    case 0x38: return cmd_read_file(a, out);
    case 0x3A: return cmd_write_file(a, out);
    case 0x40: return cmd_led_control(a, out);
    case 0x42: return cmd_open_container(a, out);
    case 0x50: return cmd_gen_random(a, out);
    case 0x54: return cmd_crypt_read_file(a, out);
    case 0x56: return cmd_crypt_write_file(a, out);
    case 0x60: return cmd_get_app_extended_info(a, out);
    case 0x90: return cmd_digest_file_update(a, out);
    case 0xA4: return cmd_cipher_init(a, out, true);
    case 0xA8: return cmd_cipher_update(a, out, true, false);
    case 0xAA: return cmd_cipher_update(a, out, true, true);
    case 0xAC: return cmd_cipher_init(a, out, false);
    case 0xB0: return cmd_cipher_update(a, out, false, false);
    case 0xB2: return cmd_cipher_update(a, out, false, true);
    case 0xB4: return cmd_digest_init(a, out);
    case 0xB8: return cmd_digest_update(a, out);
    case 0xBA: return cmd_digest_final(a, out);
    case 0xC4: return cmd_destroy_session_key(a, out);
    default: return sw::ins_not_supported;
    }
}

bool token::persist() {
    dirty_ = false;
    if (state_path_.empty())
        return true;
    if (save_state(state_path_, st_))
        return true;
    std::fprintf(stderr, "r5vtoken: cannot save the state file %s: %s\n", state_path_.c_str(),
                 std::strerror(errno));
    return false;
}

int token::app_index(uint16_t app_id) {
    if (app_id == product_app_id)
        return 0;
    if (app_id == session_app_id)
        return 1;
    return -1;
}

bool token::has_right(int app, uint32_t needed) const {
    if (needed == rights::anyone)
        return true;
    if (app < 0 || needed == rights::never)
        return false;
    const app_security &s = security_[app];
    if (needed == rights::admin)
        return s.admin;
    if (needed == rights::user)
        return s.user;
    // A combination of bits: any of the verified PINs named will do.
    return ((needed & rights::admin) != 0 && s.admin) || ((needed & rights::user) != 0 && s.user);
}

bool token::write_sectors(uint32_t first, uint32_t count, const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t sectors = st_.disk.size() / sector_size;
    if (count == 0 || static_cast<uint64_t>(first) + count > sectors ||
        len != static_cast<size_t>(count) * sector_size)
        return false;
    std::memcpy(st_.disk.data() + static_cast<size_t>(first) * sector_size, data, len);
    return persist();
}

bool token::read_sectors(uint32_t first, uint32_t count, bytes &out) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t sectors = st_.disk.size() / sector_size;
    if (static_cast<uint64_t>(first) + count > sectors)
        return false;
    auto begin = st_.disk.begin() + static_cast<long>(static_cast<size_t>(first) * sector_size);
    out.assign(begin, begin + static_cast<long>(static_cast<size_t>(count) * sector_size));
    return true;
}

uint32_t token::max_transfer() {
    std::lock_guard<std::mutex> lock(mu_);
    return st_.max_transfer;
}

uint8_t token::led_mode() {
    std::lock_guard<std::mutex> lock(mu_);
    return st_.led_mode;
}

void token::tries(uint8_t &user, uint8_t &admin) {
    std::lock_guard<std::mutex> lock(mu_);
    user = st_.user_pin.tries_left;
    admin = st_.admin_pin.tries_left;
}

std::string token::serial() {
    std::lock_guard<std::mutex> lock(mu_);
    return st_.serial;
}

}  // namespace r5::vtoken
