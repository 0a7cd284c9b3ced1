// Session keys: SetSessionKey (key bytes in the command),
// SetSessionKeyFromFile (the first key-length bytes of "R5_KEY") and
// DestroySessionKey. The slot table is volatile, like a token's RAM.
#include "token.h"

#include <algorithm>
#include <cstring>

namespace r5::vtoken {

namespace {
// Only the first key_len bytes of this fixed 32-byte field are used. For a 16-byte AES-128 key,
// the last 16 bytes are read but ignored.
constexpr size_t key_field_len = 32;
// SetSessionKey data is app id (2), container id (2), algorithm id (4), then the key field, 40
// bytes in all, all numbers big-endian.
constexpr size_t set_key_len = 2 + 2 + 4 + key_field_len;
// From-file data is app id, container id and algorithm id, then a 16-bit word that must be 0, a
// name length that must be 6, and the 6-byte file name: 18 bytes.
constexpr size_t from_file_len = 2 + 2 + 4 + 2 + 2 + 6;
}  // namespace

// All three ids must match, so the same key id under another application or container is a
// different key. The search is linear over the slot table.
session_key *token::find_key(uint16_t app_id, uint16_t container_id, uint16_t key_id) {
    for (auto &k : keys_)
        if (k.id == key_id && k.app_id == app_id && k.container_id == container_id)
            return &k;
    return nullptr;
}

uint16_t token::cmd_set_session_key(const apdu &a, bytes &out) {
    if (a.p1 > 1)
        return sw::wrong_p1p2;
    // P1 0 takes the key bytes from the command, P1 1 takes them from a file. Any other P1 was
    // rejected above.
    bool from_file = a.p1 == 1;
    if (a.data.size() != (from_file ? from_file_len : set_key_len))
        return sw::wrong_length;
    const uint8_t *d = a.data.data();
    uint16_t app_id = get_be16(d);
    uint16_t container_id = get_be16(d + 2);
    int app = app_index(app_id);
    // Keys live only in the session container, and only once that container has been made for this
    // application.
    if (app < 0 || container_id != session_container_id || !st_.container_made[app])
        return sw::not_found;
    cipher_info info;
    if (!find_cipher(get_be32(d + 4), info))
        return sw::wrong_data;

    session_key k;
    if (from_file) {
        if (get_be16(d + 8) != 0 || get_be16(d + 10) != 6)
            return sw::wrong_data;
        // Only application index 0 may take its key from a file. Every other application gets
        // not_found here.
        token_file *f = app == 0 ? st_.find_file(std::string(d + 12, d + 18)) : nullptr;
        if (f == nullptr || f->name != file_key)
            return sw::not_found;
        // A longer file is accepted, and only its first key_len bytes become the key.
        if (f->content.size() < info.key_len)
            return sw::wrong_data;
        k.key.assign(f->content.begin(), f->content.begin() + static_cast<long>(info.key_len));
    } else {
        k.key.assign(d + 8, d + 8 + info.key_len);
    }
    // The slot check comes after all parsing, so a malformed command reports its own error even
    // when every slot is taken. Nothing has been changed before this point.
    if (keys_.size() >= st_.key_slots)
        return sw::no_room;

    // Key IDs are never 0 and not reused while a key holds them.
    do {
        // The counter wraps from 65535 to 0 and is then moved on to 1. The loop also skips any id
        // still held by a live key.
        k.id = next_key_id_++;
        if (next_key_id_ == 0)
            next_key_id_ = 1;
    } while (k.id == 0 ||
             std::any_of(keys_.begin(), keys_.end(), [&](const session_key &x) { return x.id == k.id; }));
    k.app_id = app_id;
    k.container_id = container_id;
    k.info = info;
    // The reply is the new key's 2-byte big-endian id, which DestroySessionKey must later name.
    put_be16(out, k.id);
    keys_.push_back(std::move(k));
    return sw::ok;
}

uint16_t token::cmd_destroy_session_key(const apdu &a, bytes &) {
    // The data is app id, container id and key id, each 2 bytes big-endian, and all three must
    // match one slot.
    if (a.data.size() != 6)
        return sw::wrong_length;
    const uint8_t *d = a.data.data();
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->app_id == get_be16(d) && it->container_id == get_be16(d + 2) && it->id == get_be16(d + 4)) {
            // Returning right after erase keeps the loop from touching the invalidated iterator.
            keys_.erase(it);
            return sw::ok;
        }
    }
    return sw::not_found;
}

}  // namespace r5::vtoken
