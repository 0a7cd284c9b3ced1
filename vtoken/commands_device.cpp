// Device and application commands: GetDevInfo, ReadOemInfo, SetLabel,
// LedControl, GenRandom, OpenApplication, CloseApplication and
// GetAppExtenedInfo.
#include "token.h"

#include <algorithm>
#include <cstring>

namespace r5::vtoken {

namespace {

// Total size of the GetDevInfo reply; fields go at fixed offsets and every byte not set stays
// zero.
constexpr size_t dev_info_len = 226;
constexpr size_t max_label_len = 31;
constexpr uint32_t max_random = 1024;

void put_text(uint8_t *field, size_t width, const std::string &text) {
    // Copies at most width bytes with no terminator; the zeroed reply pads shorter text, and
    // longer text is cut, e.g. a 40-byte label keeps 32.
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace

uint16_t token::cmd_get_dev_info(const apdu &a, bytes &out) {
    // GetDevInfo takes no data.
    if (!a.data.empty())
        return sw::wrong_length;
    out.assign(dev_info_len, 0);
    uint8_t *r = out.data();
    // Version at bytes 0 and 1; bytes 2 and 3 stay zero.
    std::memcpy(r + 0, st_.version, 2);
    put_text(r + 4, 64, st_.manufacturer);
    put_text(r + 68, 64, st_.issuer);
    put_text(r + 132, 32, st_.label);
    put_text(r + 164, 32, st_.serial);
    std::memcpy(r + 196, st_.hw_version, 2);
    std::memcpy(r + 198, st_.fw_version, 2);
    // Capabilities, little-endian as the token keeps them: symmetric
    // (DES, Triple DES, AES, SM4), no asymmetric, hashes SM3 | SHA-1 | SHA-256.
    set_le32(r + 200, 0x00000400u | 0x00000001u);
    set_le32(r + 204, 0);
    set_le32(r + 208, 0x00000007u);
    set_le32(r + 212, 0x00000401u);
    // Sum of all file sizes, wrapping modulo 2^32, written big-endian at 216..219, unlike the
    // little-endian words above.
    uint32_t total = 0;
    for (const auto &f : st_.files)
        total += static_cast<uint32_t>(f.content.size());
    r[216] = static_cast<uint8_t>(total >> 24);
    r[217] = static_cast<uint8_t>(total >> 16);
    r[218] = static_cast<uint8_t>(total >> 8);
    r[219] = static_cast<uint8_t>(total);
    // Bytes 220..223 stay zero; the maximum buffer goes big-endian at 224..225.
    set_be16(r + 224, st_.max_buffer);
    return sw::ok;
}

uint16_t token::cmd_read_oem_info(const apdu &a, bytes &out) {
    if (!a.data.empty())
        return sw::wrong_length;
    out.assign(st_.oem_info.begin(), st_.oem_info.end());
    // The OEM info is cut to Le; without Le it is returned whole.
    if (a.has_le && out.size() > a.le)
        out.resize(a.le);
    return sw::ok;
}

uint16_t token::cmd_set_label(const apdu &a, bytes &) {
    // Accepts 1 to 31 bytes, stored as received.
    if (a.data.empty() || a.data.size() > max_label_len)
        return sw::wrong_length;
    std::string label(a.data.begin(), a.data.end());
    // dirty_ is set only when the label actually changes.
    if (label != st_.label) {
        st_.label = label;
        dirty_ = true;
    }
    return sw::ok;
}

uint16_t token::cmd_led_control(const apdu &a, bytes &) {
    if (a.data.size() != 4)
        return sw::wrong_length;
    // The mode comes from P2; the four data bytes are only checked for length.
    if (st_.led_mode != a.p2) {
        st_.led_mode = a.p2;
        dirty_ = true;
    }
    return sw::ok;
}

uint16_t token::cmd_gen_random(const apdu &a, bytes &out) {
    if (!a.data.empty() || !a.has_le)
        return sw::wrong_length;
    if (a.p1 == 0) {
        if (a.le > max_random)
            return sw::wrong_length;
        // With P1 0, up to 1024 bytes; after generation, replies of at least 8 bytes set the PIN
        // challenge from their first 8, and shorter ones clear any earlier challenge.
        out.resize(a.le);
        if (!random_bytes(out.data(), out.size()))
            return sw::memory_failure;
        // The first 8 bytes are the challenge of the next PIN proof.
        if (out.size() >= 8)
            challenge8_ = bytes(out.begin(), out.begin() + 8);
        else
            challenge8_.reset();
        return sw::ok;
    }
    if (a.p1 == 1) {
        // With P1 1 the reply is always 16 bytes: Le must be at least 16, and a larger Le still
        // gets 16; the whole reply becomes challenge16_.
        if (a.le < 16)
            return sw::wrong_length;
        out.resize(16);
        if (!random_bytes(out.data(), out.size()))
            return sw::memory_failure;
        challenge16_ = out;
        return sw::ok;
    }
    // Any P1 other than 0 or 1 is refused.
    return sw::wrong_p1p2;
}

uint16_t token::cmd_open_application(const apdu &a, bytes &out) {
    uint16_t id = 0;
    const std::string name(a.data.begin(), a.data.end());
    // The product name is compared as text; the session name is compared byte by byte over its
    // full array size.
    if (name == product_app_name)
        id = product_app_id;
    else if (a.data.size() == sizeof(session_name) &&
             std::memcmp(a.data.data(), session_name, sizeof(session_name)) == 0)
        id = session_app_id;
    else
        return a.data.empty() ? sw::wrong_length : sw::not_found;
    // Reply is eight zero bytes followed by the big-endian application id, ten bytes in all.
    out.assign(8, 0);
    put_be16(out, id);
    return sw::ok;
}

uint16_t token::cmd_close_application(const apdu &a, bytes &) {
    if (a.data.size() != 2)
        return sw::wrong_length;
    const uint16_t app_id = get_be16(a.data.data());
    int app = app_index(app_id);
    if (app < 0)
        return sw::not_found;
    // The application's session ends: its security state and the session
    // keys of its containers (with any cipher work on them) go with it.
    security_[app] = app_security{};
    // Erase-remove drops every session key whose app_id matches, whatever its container.
    keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                               [app_id](const session_key &k) { return k.app_id == app_id; }),
                keys_.end());
    return sw::ok;
}

uint16_t token::cmd_get_app_extended_info(const apdu &a, bytes &out) {
    if (a.data.size() != 2)
        return sw::wrong_length;
    if (app_index(get_be16(a.data.data())) < 0)
        return sw::not_found;
    // First four bytes come from app_info; bytes 4..7 are then overwritten with the value in
    // little-endian.
    out.assign(st_.app_info, st_.app_info + 4);
    out.resize(8);
    set_le32(out.data() + 4, st_.app_extended_value);
    return sw::ok;
}

}  // namespace r5::vtoken
