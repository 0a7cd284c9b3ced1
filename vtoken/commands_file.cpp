// File commands: GetFileInfo, ReadFile, WriteFile, the enciphered
// CryptReadFile and CryptWriteFile over "R5_SafeStorage", and
// OpenContainer.
#include "token.h"

#include <algorithm>
#include <cstring>

namespace r5::vtoken {

namespace {

// Reads a 2-byte big-endian field at pos; false past the end.
bool take16(const bytes &d, size_t &pos, uint16_t &v) {
    // pos moves only on success, so a failed read leaves it unchanged.
    if (pos + 2 > d.size())
        return false;
    v = get_be16(d.data() + pos);
    pos += 2;
    return true;
}

bool take_name(const bytes &d, size_t &pos, std::string &name) {
    uint16_t len = 0;
    // A two-byte length, then that many name bytes, which must all lie inside the data.
    if (!take16(d, pos, len) || pos + len > d.size())
        return false;
    name.assign(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + len));
    pos += len;
    return true;
}

}  // namespace

uint16_t token::cmd_get_file_info(const apdu &a, bytes &out) {
    if (a.data.empty())
        return sw::wrong_length;
    // The application id is P1 (high byte) and P2 (low); only index 0 holds files.
    int app = app_index(static_cast<uint16_t>((a.p1 << 8) | a.p2));
    if (app != 0)
        return sw::not_found;
    token_file *f = st_.find_file(std::string(a.data.begin(), a.data.end()));
    if (f == nullptr)
        return sw::not_found;
    // Reply is 12 bytes, all big-endian: size, read rights, write rights.
    put_be32(out, static_cast<uint32_t>(f->content.size()));
    put_be32(out, f->read_rights);
    put_be32(out, f->write_rights);
    return sw::ok;
}

// rights is a pointer to member selecting read_rights or write_rights, so reads and writes share
// one check; a missing file is reported before missing rights.
uint16_t token::permitted_file(uint16_t app_id, const std::string &name, uint32_t token_file::*rights,
                               token_file *&file) {
    int app = app_index(app_id);
    file = app == 0 ? st_.find_file(name) : nullptr;
    if (file == nullptr)
        return sw::not_found;
    if (!has_right(app, file->*rights))
        return sw::security_not_satisfied;
    return sw::ok;
}

uint16_t token::cmd_read_file(const apdu &a, bytes &out) {
    size_t pos = 0;
    uint16_t app_id = 0, offset = 0, length = 0;
    std::string name;
    // ReadFile layout: app, offset, length, name, with nothing after the name.
    if (!take16(a.data, pos, app_id) || !take16(a.data, pos, offset) || !take16(a.data, pos, length) ||
        !take_name(a.data, pos, name) || pos != a.data.size())
        return sw::wrong_length;
    token_file *f = nullptr;
    uint16_t r = permitted_file(app_id, name, &token_file::read_rights, f);
    if (r != sw::ok)
        return r;
    // A length above max_buffer is refused even when the file is shorter.
    if (length > st_.max_buffer)
        return sw::wrong_length;
    // An offset equal to the size is allowed and gives an empty reply.
    if (offset > f->content.size())
        return sw::wrong_offset;
    // The end is clamped to the file: size 100, offset 90, length 20 returns 10 bytes.
    size_t end = std::min(f->content.size(), static_cast<size_t>(offset) + length);
    out.assign(f->content.begin() + offset, f->content.begin() + static_cast<long>(end));
    return sw::ok;
}

uint16_t token::cmd_write_file(const apdu &a, bytes &) {
    size_t pos = 0;
    uint16_t app_id = 0, offset = 0, length = 0;
    std::string name;
    // WriteFile layout: app, offset, name, length, then exactly length data bytes.
    if (!take16(a.data, pos, app_id) || !take16(a.data, pos, offset) || !take_name(a.data, pos, name) ||
        !take16(a.data, pos, length) || pos + length != a.data.size())
        return sw::wrong_length;
    token_file *f = nullptr;
    uint16_t r = permitted_file(app_id, name, &token_file::write_rights, f);
    if (r != sw::ok)
        return r;
    // Writes stay inside the current content and never grow the file: size 100, offset 90, length
    // 20 gives no_room.
    if (static_cast<size_t>(offset) + length > f->content.size())
        return sw::no_room;
    std::memcpy(f->content.data() + offset, a.data.data() + pos, length);
    dirty_ = true;
    return sw::ok;
}

// Common checks of CryptReadFile and CryptWriteFile up to the key fields:
// the file must be "R5_SafeStorage" of the product application, the user
// verified there, and the named key one that can encipher the file in
// whole blocks.
uint16_t token::secure_file_access(const apdu &a, size_t &pos, token_file *&file, session_key *&key,
                                   uint16_t &offset) {
    if (a.p1 > 1)
        return sw::wrong_p1p2;
    uint16_t app_id = 0;
    std::string name;
    if (!take16(a.data, pos, app_id) || !take16(a.data, pos, offset))
        return sw::wrong_length;
    // INS 0x54 reads and any other INS writes; a read puts its length before the name, and a write
    // puts its data length after it.
    bool is_read = a.ins == 0x54;
    uint16_t length = 0;
    if (is_read && !take16(a.data, pos, length))
        return sw::wrong_length;
    if (!take_name(a.data, pos, name))
        return sw::wrong_length;
    uint16_t data_len = 0;
    if (!is_read && !take16(a.data, pos, data_len))
        return sw::wrong_length;
    uint16_t key_app = 0, key_container = 0, key_id = 0;
    if (!take16(a.data, pos, key_app) || !take16(a.data, pos, key_container) || !take16(a.data, pos, key_id))
        return sw::wrong_length;
    // A read must end at the key fields; a write must have exactly data_len bytes after them.
    if (is_read ? pos != a.data.size() : pos + data_len != a.data.size())
        return sw::wrong_length;
    int app = app_index(app_id);
    file = app == 0 ? st_.find_file(name) : nullptr;
    if (file == nullptr)
        return sw::not_found;
    // Any other existing file is refused as a security failure, not as not found.
    if (name != file_safe)
        return sw::security_not_satisfied;
    if (!has_right(app, rights::user))
        return sw::security_not_satisfied;
    key = find_key(key_app, key_container, key_id);
    if (key == nullptr)
        return sw::not_found;
    // Whole blocks let a block-aligned range around any offset stay inside the file.
    if (file->content.size() % key->info.block_len != 0)
        return sw::wrong_data;
    if (is_read) {
        if (length > st_.max_buffer)
            return sw::wrong_length;
        if (offset > file->content.size())
            return sw::wrong_offset;
    } else if (static_cast<size_t>(offset) + data_len > file->content.size()) {
        return sw::no_room;
    }
    // pos is left at the data of a write; a read's length is re-read by the caller.
    return sw::ok;
}

uint16_t token::cmd_crypt_read_file(const apdu &a, bytes &out) {
    size_t pos = 0;
    token_file *f = nullptr;
    session_key *key = nullptr;
    uint16_t offset = 0;
    uint16_t status = secure_file_access(a, pos, f, key, offset);
    if (status != sw::ok)
        return status;
    // The length sits at bytes 4..5 of the read layout (app, offset, length), already checked by
    // secure_file_access.
    size_t length = get_be16(a.data.data() + 4);
    size_t end = std::min(f->content.size(), static_cast<size_t>(offset) + length);
    // A zero length or an offset at the end of the file gives an empty successful reply.
    if (end == offset)
        return sw::ok;
    size_t bs = key->info.block_len;
    // Widened to whole blocks: with bs 16, offset 20 and end 40, first is 16 and last is 48, so 32
    // bytes are deciphered and plain[4..24) is returned.
    size_t first = offset / bs * bs;
    size_t last = (end + bs - 1) / bs * bs;
    bytes plain;
    if (!ecb_crypt(key->info, key->key, f->content.data() + first, last - first, false, plain))
        return sw::memory_failure;
    out.assign(plain.begin() + static_cast<long>(offset - first),
               plain.begin() + static_cast<long>(end - first));
    return sw::ok;
}

uint16_t token::cmd_crypt_write_file(const apdu &a, bytes &) {
    size_t pos = 0;
    token_file *f = nullptr;
    session_key *key = nullptr;
    uint16_t offset = 0;
    uint16_t status = secure_file_access(a, pos, f, key, offset);
    if (status != sw::ok)
        return status;
    size_t len = a.data.size() - pos;
    if (len == 0)
        return sw::ok;
    size_t bs = key->info.block_len;
    size_t first = offset / bs * bs;
    // Covering blocks are deciphered, overlaid and re-enciphered: offset 20, length 10, bs 16
    // deciphers 16..32 and overlays plain[4..14), keeping the other bytes.
    size_t last = (offset + len + bs - 1) / bs * bs;
    bytes plain, cipher;
    // last never passes the file size, because the size is a whole number of blocks and offset
    // plus length was checked against it.
    if (!ecb_crypt(key->info, key->key, f->content.data() + first, last - first, false, plain))
        return sw::memory_failure;
    std::memcpy(plain.data() + (offset - first), a.data.data() + pos, len);
    if (!ecb_crypt(key->info, key->key, plain.data(), plain.size(), true, cipher))
        return sw::memory_failure;
    std::memcpy(f->content.data() + first, cipher.data(), cipher.size());
    dirty_ = true;
    return sw::ok;
}

uint16_t token::cmd_open_container(const apdu &a, bytes &out) {
    // Needs the two-byte application id and at least one name byte.
    if (a.data.size() < 3)
        return sw::wrong_length;
    int app = app_index(get_be16(a.data.data()));
    if (app < 0)
        return sw::not_found;
    // Only the session container name is accepted; every container gets the same id.
    if (a.data.size() != 2 + sizeof(session_name) ||
        std::memcmp(a.data.data() + 2, session_name, sizeof(session_name)) != 0)
        return sw::not_found;
    // The container is recorded once per application, and dirty_ is set only the first time.
    if (!st_.container_made[app]) {
        st_.container_made[app] = true;
        dirty_ = true;
    }
    // Reply is the two-byte big-endian container id.
    put_be16(out, session_container_id);
    return sw::ok;
}

}  // namespace r5::vtoken
