// The token's commands as the host encodes them.
#include "token_session.h"

namespace r5::test {

namespace {
// The value is written big-endian, so 0x1234 appends 12 34.
void be16(bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// The shifts run 24, 16, 8, 0, so 0x80000241 appends 80 00 02 41.
void be32(bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void append(bytes &b, const bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
// This makes a 16-byte zero-padded field. A PIN longer than 16 characters is cut to its first 16.
bytes field16(const std::string &pin) {
    bytes f(16, 0);
    std::copy(pin.begin(), pin.begin() + static_cast<long>(std::min<size_t>(pin.size(), 16)), f.begin());
    return f;
}
// This is the first 16 of SHA-1's 20 bytes, taken over the 16-byte PIN field.
bytes key_of_field16(const std::string &pin) {
    bytes d = sha1_of(field16(pin));
    d.resize(16);
    return d;
}
}  // namespace

bytes token_session::get_dev_info() { return run(apdu_ext(0x80, 0x04, 0, 0, {}, 0)); }

bytes token_session::open_application(const bytes &name) { return run(apdu_ext(0x80, 0x26, 0, 0, name, 10)); }

// The reply must be exactly 10 data bytes plus the status. The handle is bytes 8 and 9,
// big-endian. Any other reply gives 0.
uint16_t token_session::open_product_app() {
    bytes r = open_application(to_bytes("QuibexR5"));
    if (sw_of(r) != 0x9000 || r.size() != 12)
        return 0;
    return static_cast<uint16_t>((r[8] << 8) | r[9]);
}

bytes token_session::close_application(uint16_t app) {
    bytes d;
    be16(d, app);
    return run(apdu_ext(0x80, 0x28, 0, 0, d, -1));
}

// count is passed as the expected reply length, so the reply carries count bytes plus the status.
bytes token_session::gen_random(uint16_t count, uint8_t p1) {
    return run(apdu_ext(0x80, 0x50, p1, 0, {}, count));
}

// 8 random bytes are padded with zeros to 16. A failed or short reply gives an empty result.
bytes token_session::challenge8() {
    bytes r = gen_random(8);
    if (sw_of(r) != 0x9000 || r.size() != 10)
        return {};
    bytes c = data_of(r);
    c.resize(16, 0);
    return c;
}

bytes token_session::get_pin_info(uint16_t app, uint8_t type) {
    bytes d;
    be16(d, app);
    return run(apdu_ext(0x80, 0x14, 0, type, d, 3));
}

// The 16-byte challenge is cut back to its 8 random bytes and protected under a key derived from
// at most 32 PIN characters. The token must check it against the challenge it just issued. If the
// challenge fails, an empty reply is returned without sending anything.
bytes token_session::verify_pin(uint16_t app, uint8_t type, const std::string &pin) {
    bytes c = challenge8();
    if (c.empty())
        return {};
    c.resize(8);
    bytes d;
    be16(d, app);
    append(d, protected_block(pin_key(pin.substr(0, 32)), c));
    return run(apdu_ext(0x80, 0x18, 0, type, d, -1));
}

bytes token_session::change_pin(uint16_t app, uint8_t type, const std::string &old_pin,
                                const std::string &new_pin) {
    // The old PIN is verified first, and its reply is returned if that fails. The 0x84 command
    // below is only sent after a successful verify.
    bytes v = verify_pin(app, type, old_pin);
    if (sw_of(v) != 0x9000)
        return v;
    // The 16-byte zero-padded challenge is the MAC IV, and the key comes from the old PIN.
    bytes iv = challenge8();
    bytes key = key_of_field16(old_pin);
    bytes d;
    be16(d, app);
    append(d, protected_block(key, to_bytes(new_pin)));
    append(d, pin_mac(key, iv, to_bytes(new_pin)));
    return run(apdu_ext(0x84, 0x16, 0, type, d, -1));
}

// Same layout as change_pin, but the key comes from the admin PIN and nothing is verified first.
bytes token_session::unblock_pin(uint16_t app, const std::string &admin_pin,
                                 const std::string &new_user_pin) {
    bytes iv = challenge8();
    bytes key = key_of_field16(admin_pin);
    bytes d;
    be16(d, app);
    append(d, protected_block(key, to_bytes(new_user_pin)));
    append(d, pin_mac(key, iv, to_bytes(new_user_pin)));
    return run(apdu_ext(0x84, 0x1A, 0, 0, d, -1));
}

bytes token_session::remote_unblock(uint16_t app, const std::string &admin_pin,
                                    const std::string &new_user_pin) {
    // With p1 = 1 the token returns 16 random bytes, so the reply must be 18 bytes. Those bytes
    // serve as the MAC IV in place of the 8-byte challenge.
    bytes r = gen_random(16, 1);
    if (sw_of(r) != 0x9000 || r.size() != 18)
        return {};
    bytes n = data_of(r);
    bytes key = key_of_field16(admin_pin);
    bytes d;
    be16(d, app);
    append(d, protected_block(key, to_bytes(new_user_pin)));
    append(d, pin_mac(key, n, to_bytes(new_user_pin)));
    return run(apdu_ext(0x84, 0x1A, 1, 0, d, -1));
}

// The application number travels in the two parameter bytes, high byte first, instead of in the
// data.
bytes token_session::get_file_info(uint16_t app, const std::string &name) {
    return run(
        apdu_ext(0x80, 0x36, static_cast<uint8_t>(app >> 8), static_cast<uint8_t>(app), to_bytes(name), 12));
}

// The data layout is app, offset, length, name length, then name. The same length also sets the
// expected reply size.
bytes token_session::read_file(uint16_t app, const std::string &name, uint16_t offset, uint16_t length) {
    bytes d;
    be16(d, app);
    be16(d, offset);
    be16(d, length);
    be16(d, static_cast<uint16_t>(name.size()));
    append(d, to_bytes(name));
    return run(apdu_ext(0x80, 0x38, 0, 0, d, length));
}

// Unlike read_file, the name comes before the data length, and the data follows last.
bytes token_session::write_file(uint16_t app, const std::string &name, uint16_t offset, const bytes &data) {
    bytes d;
    be16(d, app);
    be16(d, offset);
    be16(d, static_cast<uint16_t>(name.size()));
    append(d, to_bytes(name));
    be16(d, static_cast<uint16_t>(data.size()));
    append(d, data);
    return run(apdu_ext(0x80, 0x3A, 0, 0, d, -1));
}

bytes token_session::open_container(uint16_t app, const bytes &name) {
    bytes d;
    be16(d, app);
    append(d, name);
    return run(apdu_ext(0x80, 0x42, 0, 0, d, 2));
}

uint16_t token_session::open_session_container(uint16_t app) {
    // A successful reply is the 2-byte container number plus the status. Anything else gives 0.
    bytes r = open_container(app, session_name);
    if (sw_of(r) != 0x9000 || r.size() != 4)
        return 0;
    return static_cast<uint16_t>((r[0] << 8) | r[1]);
}

bytes token_session::set_session_key(uint16_t app, uint16_t container, uint32_t alg, const bytes &key) {
    bytes d;
    be16(d, app);
    be16(d, container);
    be32(d, alg);
    bytes k(key);
    // The key is always sent as 32 bytes. A 16-byte key gets 16 zeros after it, and a longer key
    // is cut to 32.
    k.resize(32, 0);
    append(d, k);
    return run(apdu_ext(0xC0, 0x12, 0, 0, d, 0));
}

bytes token_session::set_session_key_from_file(uint16_t app, uint16_t container, uint32_t alg) {
    bytes d;
    be16(d, app);
    be16(d, container);
    be32(d, alg);
    // Offset 0 and name length 6, which is the length of "R5_KEY". The p1 of 1 below distinguishes
    // this form from a key sent in the data.
    be16(d, 0);
    be16(d, 6);
    append(d, to_bytes("R5_KEY"));
    return run(apdu_ext(0xC0, 0x12, 1, 0, d, 0));
}

bytes token_session::destroy_session_key(uint16_t app, uint16_t container, uint16_t key) {
    bytes d;
    be16(d, app);
    be16(d, container);
    be16(d, key);
    return run(apdu_ext(0x80, 0xC4, 0, 0, d, -1));
}

bytes token_session::crypt_read(uint16_t app, uint16_t offset, uint16_t length, uint16_t container,
                                uint16_t key, bool last) {
    bytes d;
    be16(d, app);
    be16(d, offset);
    be16(d, length);
    // 14 is the length of "R5_SafeStorage". The application number is sent twice: once for the
    // file and once for the key reference with container and key.
    be16(d, 14);
    append(d, to_bytes("R5_SafeStorage"));
    be16(d, app);
    be16(d, container);
    be16(d, key);
    return run(apdu_ext(0xC0, 0x54, last ? 1 : 0, 0, d, length));
}

bytes token_session::crypt_write(uint16_t app, uint16_t offset, const bytes &data, uint16_t container,
                                 uint16_t key, bool last) {
    bytes d;
    be16(d, app);
    be16(d, offset);
    be16(d, 14);
    append(d, to_bytes("R5_SafeStorage"));
    be16(d, static_cast<uint16_t>(data.size()));
    be16(d, app);
    be16(d, container);
    be16(d, key);
    append(d, data);
    return run(apdu_ext(0xC0, 0x56, last ? 1 : 0, 0, d, -1));
}

bytes token_session::cipher_init(bool encrypt, uint16_t app, uint16_t container, uint16_t key,
                                 const bytes &iv, uint32_t padding) {
    bytes d;
    be16(d, app);
    be16(d, container);
    be16(d, key);
    be16(d, static_cast<uint16_t>(iv.size()));
    append(d, iv);
    // A 32-bit padding value follows the IV, then a zero 32-bit field. The expected reply length
    // argument is -1 for encrypting and 0 for decrypting.
    be32(d, padding);
    be32(d, 0);
    return run(apdu_ext(0x80, encrypt ? 0xA4 : 0xAC, 0, 0, d, encrypt ? -1 : 0));
}

bytes token_session::cipher_step(bool encrypt, bool final, uint16_t app, uint16_t container, uint16_t key,
                                 const bytes &data) {
    bytes d;
    be16(d, app);
    be16(d, container);
    be16(d, key);
    append(d, data);
    // There is one instruction for each pairing of encrypt or decrypt with update or final.
    uint8_t ins = encrypt ? (final ? 0xAA : 0xA8) : (final ? 0xB2 : 0xB0);
    return run(apdu_ext(0x80, ins, 0, 0, d, 0));
}

bytes token_session::digest_init(uint8_t alg) { return run(apdu_ext(0x80, 0xB4, 0, alg, {}, -1)); }

bytes token_session::digest_update(const bytes &data) { return run(apdu_ext(0x80, 0xB8, 0, 0, data, -1)); }

bytes token_session::digest_file_update(uint16_t app, uint16_t offset, uint16_t length,
                                        const std::string &name) {
    bytes d;
    be16(d, app);
    be16(d, offset);
    be16(d, length);
    be16(d, static_cast<uint16_t>(name.size()));
    append(d, to_bytes(name));
    // length is also the expected reply length, although the tests expect no data in the reply.
    return run(apdu_ext(0xC0, 0x90, 0, 0, d, length));
}

bytes token_session::digest_final() { return run(apdu_ext(0x80, 0xBA, 0, 0, {}, 0)); }

bytes token_session::led_control(uint8_t mode) {
    // The four data bytes are fixed, and only mode changes.
    return run(apdu_ext(0xC0, 0x40, 0, mode, {0x00, 0x00, 0x4E, 0x20}, -1));
}

}  // namespace r5::test
