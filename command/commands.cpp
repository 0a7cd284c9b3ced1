// The token's command set.
#include "command/commands.h"

#include <algorithm>
#include <cstring>

namespace r5 {

namespace {

// Command data is built field by field: start with room for a typical
// command's fields, so that it does not grow a few bytes at a time.
constexpr size_t data_room_min = 64;

// Grows capacity at least to double, and at least to 64 bytes: an empty field given 2 bytes
// reserves 64; one of 64 needing 70 reserves 128; one of 64 needing 1010 reserves 1010.
void make_room(secret_bytes &out, size_t more) {
    const size_t need = out.size() + more;
    if (need > out.capacity())
        out.reserve(std::max(need, std::max(data_room_min, 2 * out.capacity())));
}

}  // namespace

// Writes only the low 16 bits of v, high byte first: 0x12345 becomes 0x23 0x45.
void put_u16(secret_bytes &out, uint32_t v) {
    make_room(out, 2);
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Writes four bytes high to low: 0x0A0B0C0D becomes 0A 0B 0C 0D.
void put_u32(secret_bytes &out, uint32_t v) {
    put_u16(out, v >> 16);
    put_u16(out, v & 0xFFFF);
}

// A null pointer or a zero length appends nothing, so optional fields may be passed as nullptr.
void put_bytes(secret_bytes &out, const void *bytes, size_t len) {
    if (bytes != nullptr && len > 0) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        make_room(out, len);
        out.insert(out.end(), p, p + len);
    }
}

// The caller must supply at least two readable bytes, and four for get_be32.
uint32_t get_be16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | p[1]; }

uint32_t get_be32(const uint8_t *p) { return (get_be16(p) << 16) | get_be16(p + 2); }

namespace {

// The command is taken by value, filled and returned, so builders can pass a temporary straight
// in.
gm_command with_data(gm_command cmd, const secret_bytes &data) {
    cmd.set_data(data);
    return cmd;
}

// The two-byte application ID that opens most application-scoped bodies.
secret_bytes app_only(uint16_t app_id) {
    secret_bytes d;
    put_u16(d, app_id);
    return d;
}

}  // namespace

// The label's len bytes go in as given, with no terminator added.
gm_command cmd_set_label(const char *label, size_t len) {
    secret_bytes d;
    put_bytes(d, label, len);
    return with_data(gm_command("SetLabel", case_ext_3, 0x80, 0x02, 0x00, 0x00), d);
}

gm_command cmd_get_dev_info() { return gm_command("GetDevInfo", case_ext_2, 0x80, 0x04, 0x00, 0x00, 0); }

// The caller's capacity becomes the expected reply length.
gm_command cmd_read_oem_info(uint32_t capacity) {
    return gm_command("ReadOemInfo", case_ext_2, 0xC0, 0x0A, 0x00, 0x80, capacity);
}

gm_command cmd_led_control(uint8_t mode) {
    const secret_bytes d = {0x00, 0x00, 0x4E, 0x20};  // 20000
    return with_data(gm_command("LedControl", case_ext_3, 0xC0, 0x40, 0x00, mode), d);
}

// The requested count becomes the expected reply length, so the token returns that many bytes.
gm_command cmd_gen_random(uint8_t p1, uint32_t count) {
    return gm_command("GenRandom", case_ext_2, 0x80, 0x50, p1, 0x00, count);
}

gm_command cmd_open_application(const uint8_t *name, size_t len) {
    secret_bytes d;
    put_bytes(d, name, len);
    return with_data(gm_command("OpenApplication", case_ext_4, 0x80, 0x26, 0x00, 0x00, 10), d);
}

gm_command cmd_close_application(uint16_t app_id) {
    return with_data(gm_command("CloseApplication", case_ext_3, 0x80, 0x28, 0x00, 0x00), app_only(app_id));
}

gm_command cmd_get_pin_info(uint16_t app_id, uint8_t pin_type) {
    return with_data(gm_command("GetPinInfo", case_ext_4, 0x80, 0x14, 0x00, pin_type, 3), app_only(app_id));
}

gm_command cmd_verify_pin(uint16_t app_id, uint8_t pin_type, const secret_bytes &block) {
    secret_bytes d = app_only(app_id);
    put_bytes(d, block.data(), block.size());
    return with_data(gm_command("VerifyPin", case_ext_3, 0x80, 0x18, 0x00, pin_type), d);
}

// The body is the application ID, the PIN block as given, then exactly four MAC bytes, so mac must
// point at four bytes.
gm_command cmd_change_pin(uint16_t app_id, uint8_t pin_type, const secret_bytes &block,
                          const uint8_t mac[4]) {
    secret_bytes d = app_only(app_id);
    put_bytes(d, block.data(), block.size());
    put_bytes(d, mac, 4);
    return with_data(gm_command("ChangePin", case_ext_3, 0x84, 0x16, 0x00, pin_type), d);
}

gm_command cmd_unblock_pin(uint16_t app_id, const secret_bytes &block, const uint8_t mac[4]) {
    secret_bytes d = app_only(app_id);
    put_bytes(d, block.data(), block.size());
    put_bytes(d, mac, 4);
    return with_data(gm_command("UnblockPin", case_ext_3, 0x84, 0x1A, 0x00, 0x00), d);
}

// Exactly 20 response bytes are read from the pointer.
gm_command cmd_remote_unblock_pin(uint16_t app_id, const uint8_t response[20]) {
    secret_bytes d = app_only(app_id);
    put_bytes(d, response, 20);
    return with_data(gm_command("RemoteUnblockPin", case_ext_3, 0x84, 0x1A, 0x01, 0x00), d);
}

gm_command cmd_get_app_extended_info(uint16_t app_id) {
    return with_data(gm_command("GetAppExtenedInfo", case_ext_4, 0xC0, 0x60, 0x00, 0x00, 0),
                     app_only(app_id));
}

// Here the application ID goes into the two header bytes after the instruction, high byte first,
// rather than into the data, which holds only the name.
gm_command cmd_get_file_info(uint16_t app_id, const char *name, size_t len) {
    secret_bytes d;
    put_bytes(d, name, len);
    return with_data(gm_command("GetFileInfo", case_ext_4, 0x80, 0x36, static_cast<uint8_t>(app_id >> 8),
                                static_cast<uint8_t>(app_id), 12),
                     d);
}

namespace {

// The body of ReadFile and DigestFileUpdate: application, offset, length,
// then the file's name with its length.
secret_bytes file_range(uint16_t app_id, uint32_t offset, uint32_t length, const char *name, size_t len) {
    // Offset, length and name length take two bytes each: application 1, offset 0, length 256 and
    // "R5_Seed" give 2+2+2+2+7=15 bytes.
    secret_bytes d = app_only(app_id);
    put_u16(d, offset);
    put_u16(d, length);
    put_u16(d, static_cast<uint32_t>(len));
    put_bytes(d, name, len);
    return d;
}

}  // namespace

// The length appears both in the body and as the expected reply length.
gm_command cmd_read_file(uint16_t app_id, uint32_t offset, uint32_t length, const char *name, size_t len) {
    const secret_bytes d = file_range(app_id, offset, length, name, len);
    return with_data(gm_command("ReadFile", case_ext_4, 0x80, 0x38, 0x00, 0x00, length), d);
}

gm_command cmd_write_file(uint16_t app_id, uint32_t offset, const char *name, size_t len, const uint8_t *data,
                          uint32_t data_len) {
    // Unlike a read, the name's length and name come right after the offset, and the data's length
    // and bytes follow them.
    secret_bytes d = app_only(app_id);
    put_u16(d, offset);
    put_u16(d, static_cast<uint32_t>(len));
    put_bytes(d, name, len);
    put_u16(d, data_len);
    put_bytes(d, data, data_len);
    return with_data(gm_command("WriteFile", case_ext_3, 0x80, 0x3A, 0x00, 0x00), d);
}

namespace {

// Each ID is written as two bytes, so only the low 16 bits of the 32-bit container and key IDs are
// sent.
void put_key_ids(secret_bytes &d, uint16_t app_id, uint32_t container_id, uint32_t key_id) {
    put_u16(d, app_id);
    put_u16(d, container_id);
    put_u16(d, key_id);
}

// The body of the cipher Update and Final: the key's ids, then the data.
secret_bytes key_and_data(const key_ids &ids, const uint8_t *data, size_t len) {
    secret_bytes d;
    put_key_ids(d, ids.app_id, ids.container_id, ids.key_id);
    put_bytes(d, data, len);
    return d;
}

}  // namespace

gm_command cmd_crypt_read_file(uint16_t app_id, uint32_t container_id, uint32_t key_id, uint32_t offset,
                               uint32_t length, bool final_chunk) {
    // sizeof counts the terminating NUL, so the minus one sends the 14 name characters alone.
    const size_t name_len = sizeof(safe_storage_file) - 1;
    secret_bytes d = app_only(app_id);
    put_u16(d, offset);
    put_u16(d, length);
    put_u16(d, static_cast<uint32_t>(name_len));
    put_bytes(d, safe_storage_file, name_len);
    // The application ID appears twice: once for the file, and again among the key IDs.
    put_key_ids(d, app_id, container_id, key_id);
    // final_chunk selects 1 or 0 in the first header byte after the instruction.
    return with_data(gm_command("CryptReadFile", case_ext_4, 0xC0, 0x54, final_chunk ? 1 : 0, 0x00, length),
                     d);
}

gm_command cmd_crypt_write_file(uint16_t app_id, uint32_t container_id, uint32_t key_id, uint32_t offset,
                                const uint8_t *data, uint32_t data_len, bool final_chunk) {
    const size_t name_len = sizeof(safe_storage_file) - 1;
    // Order: application, offset, name length, name, data length, the three key IDs, then the data
    // itself.
    secret_bytes d = app_only(app_id);
    put_u16(d, offset);
    put_u16(d, static_cast<uint32_t>(name_len));
    put_bytes(d, safe_storage_file, name_len);
    put_u16(d, data_len);
    put_key_ids(d, app_id, container_id, key_id);
    put_bytes(d, data, data_len);
    return with_data(gm_command("CryptWriteFile", case_ext_3, 0xC0, 0x56, final_chunk ? 1 : 0, 0x00), d);
}

gm_command cmd_open_container(uint16_t app_id, const uint8_t *name, size_t len) {
    secret_bytes d = app_only(app_id);
    put_bytes(d, name, len);
    return with_data(gm_command("OpenContainer", case_ext_4, 0x80, 0x42, 0x00, 0x00, 2), d);
}

gm_command cmd_set_session_key(uint16_t app_id, uint32_t container_id, uint32_t algorithm, const uint8_t *key,
                               size_t key_len) {
    // The body is 2+2+4+32=40 bytes whatever the key's length: at most 32 key bytes are copied,
    // longer keys are cut, and a null key copies nothing into the fixed field.
    secret_bytes d = app_only(app_id);
    put_u16(d, container_id);
    put_u32(d, algorithm);
    secret_array<32> field;
    if (key != nullptr)
        std::memcpy(field.data(), key, key_len < field.size() ? key_len : field.size());
    put_bytes(d, field.data(), field.size());
    return with_data(gm_command("SetSessionKey", case_ext_4, 0xC0, 0x12, 0x00, 0x00, 0), d);
}

gm_command cmd_set_session_key_from_file(uint16_t app_id, uint32_t container_id, uint32_t algorithm) {
    // Instead of key bytes, the body names the key file: two zero bytes, then the name's length 6
    // and its characters; the header differs from SetSessionKey only by 1 in place of 0.
    const size_t name_len = sizeof(key_file) - 1;
    secret_bytes d = app_only(app_id);
    put_u16(d, container_id);
    put_u32(d, algorithm);
    put_u16(d, 0);
    put_u16(d, static_cast<uint32_t>(name_len));
    put_bytes(d, key_file, name_len);
    return with_data(gm_command("SetSessionKeyFromFile", case_ext_4, 0xC0, 0x12, 0x01, 0x00, 0), d);
}

// The body is just the six bytes of the three IDs.
gm_command cmd_destroy_session_key(uint16_t app_id, uint32_t container_id, uint32_t key_id) {
    secret_bytes d;
    put_key_ids(d, app_id, container_id, key_id);
    return with_data(gm_command("DestroySessionKey", case_ext_3, 0x80, 0xC4, 0x00, 0x00), d);
}

// Carries no data; the algorithm travels in the header.
gm_command cmd_digest_init(uint8_t algorithm) {
    return gm_command("DigestInit", case_1, 0x80, 0xB4, 0x00, algorithm);
}

gm_command cmd_digest_update(const uint8_t *data, size_t len) {
    secret_bytes d;
    put_bytes(d, data, len);
    return with_data(gm_command("DigestUpdate", case_ext_3, 0x80, 0xB8, 0x00, 0x00), d);
}

// The range is read from the seed file on the token, and its length is also the expected reply
// length.
gm_command cmd_digest_file_update(uint16_t app_id, uint32_t offset, uint32_t length) {
    const size_t name_len = sizeof(seed_file) - 1;
    const secret_bytes d = file_range(app_id, offset, length, seed_file, name_len);
    return with_data(gm_command("DigestFileUpdate", case_ext_4, 0xC0, 0x90, 0x00, 0x00, length), d);
}

gm_command cmd_digest_final() { return gm_command("DigestFinal", case_ext_2, 0x80, 0xBA, 0x00, 0x00, 0); }

// Body: six ID bytes, the IV's two-byte length, the IV, then four bytes each of padding type and
// feedback bit length; a 16-byte IV gives 6+2+16+4+4=32 bytes. Encrypt and decrypt also differ in
// case, with only decrypt expecting reply data.
gm_command cmd_cipher_init(bool encrypt, const key_ids &ids, const uint8_t *iv, uint32_t iv_len,
                           uint32_t padding_type, uint32_t feed_bit_len) {
    secret_bytes d;
    put_key_ids(d, ids.app_id, ids.container_id, ids.key_id);
    put_u16(d, iv_len);
    put_bytes(d, iv, iv_len);
    put_u32(d, padding_type);
    put_u32(d, feed_bit_len);
    if (encrypt)
        return with_data(gm_command("EncryptInit", case_ext_3, 0x80, 0xA4, 0x00, 0x00), d);
    return with_data(gm_command("DecryptInit", case_ext_4, 0x80, 0xAC, 0x00, 0x00, 0), d);
}

// Six ID bytes plus up to cipher_data_max data bytes fill the 4096-byte field; this builder does
// not itself check that limit.
gm_command cmd_cipher_update(bool encrypt, const key_ids &ids, const uint8_t *data, size_t len) {
    const secret_bytes d = key_and_data(ids, data, len);
    if (encrypt)
        return with_data(gm_command("EncryptUpdate", case_ext_4, 0x80, 0xA8, 0x00, 0x00, 0), d);
    return with_data(gm_command("DecryptUpdate", case_ext_4, 0x80, 0xB0, 0x00, 0x00, 0), d);
}

// Same layout as the Update step, with only the instruction changed.
gm_command cmd_cipher_final(bool encrypt, const key_ids &ids, const uint8_t *data, size_t len) {
    const secret_bytes d = key_and_data(ids, data, len);
    if (encrypt)
        return with_data(gm_command("EncryptFinal", case_ext_4, 0x80, 0xAA, 0x00, 0x00, 0), d);
    return with_data(gm_command("DecryptFinal", case_ext_4, 0x80, 0xB2, 0x00, 0x00, 0), d);
}

}  // namespace r5
