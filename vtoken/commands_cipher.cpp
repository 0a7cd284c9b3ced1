// Block-cipher commands under a session key: EncryptInit/Update/Final and
// DecryptInit/Update/Final, ECB or CBC, with PaddingType 1 (PKCS#7 on the
// last block when encrypting; a valid pad removed when decrypting, an
// invalid one left as it is).
#include "token.h"

#include <cstring>

namespace r5::vtoken {

namespace {
constexpr size_t key_ref_len = 6;
constexpr size_t max_iv_len = 32;
constexpr uint32_t padding_pkcs7 = 1;

// Removes a valid PKCS#7 pad from the last block; leaves anything else.
void strip_pad(bytes &plain, size_t bs) {
    if (plain.size() < bs)
        return;
    uint8_t p = plain.back();
    if (p == 0 || p > bs)
        return;
    for (size_t i = plain.size() - p; i < plain.size(); ++i)
        if (plain[i] != p)
            return;
    plain.resize(plain.size() - p);
}
}  // namespace

uint16_t token::cmd_cipher_init(const apdu &a, bytes &, bool encrypt) {
    const bytes &d = a.data;
    if (d.size() < key_ref_len + 2)
        return sw::wrong_length;
    size_t iv_len = get_be16(d.data() + key_ref_len);
    if (d.size() != key_ref_len + 2 + iv_len + 8)
        return sw::wrong_length;
    if (iv_len > max_iv_len)
        return sw::wrong_data;
    session_key *k = find_key(get_be16(d.data()), get_be16(d.data() + 2), get_be16(d.data() + 4));
    if (k == nullptr)
        return sw::not_found;
    const uint8_t *iv = d.data() + key_ref_len + 2;
    uint32_t padding = get_be32(iv + iv_len);
    if (k->info.cbc && iv_len != 0 && iv_len != k->info.block_len)
        return sw::wrong_data;
    k->active = false;
    k->held.clear();
    k->stream = std::make_unique<block_cipher>();
    if (!k->stream->init(k->info, k->info.cbc, k->key, iv_len == 0 ? nullptr : iv, encrypt))
        return sw::memory_failure;
    k->active = true;
    k->encrypt = encrypt;
    k->padding = padding == padding_pkcs7;
    return sw::ok;
}

uint16_t token::cmd_cipher_update(const apdu &a, bytes &out, bool encrypt, bool final) {
    const bytes &d = a.data;
    if (d.size() < key_ref_len)
        return sw::wrong_length;
    session_key *k = find_key(get_be16(d.data()), get_be16(d.data() + 2), get_be16(d.data() + 4));
    if (k == nullptr)
        return sw::not_found;
    if (!k->active || k->encrypt != encrypt)
        return sw::conditions_not_satisfied;
    size_t bs = k->info.block_len;
    size_t in_len = d.size() - key_ref_len;
    // Refuse what the reply could not carry before anything is consumed.
    if (in_len + 2 * bs > max_reply_)
        return sw::wrong_length;
    if (final)
        k->active = false;

    bytes chunk;
    if (!k->stream->update(d.data() + key_ref_len, in_len, chunk))
        return sw::memory_failure;
    if (encrypt) {
        out = chunk;
        if (final) {
            size_t pending = k->stream->pending();
            if (k->padding) {
                bytes pad(bs - pending, static_cast<uint8_t>(bs - pending));
                if (!k->stream->update(pad.data(), pad.size(), chunk))
                    return sw::memory_failure;
                out.insert(out.end(), chunk.begin(), chunk.end());
            } else if (pending != 0) {
                out.clear();
                return sw::wrong_length;
            }
        }
        return sw::ok;
    }

    bytes plain = k->held;
    plain.insert(plain.end(), chunk.begin(), chunk.end());
    k->held.clear();
    if (final) {
        if (k->stream->pending() != 0)
            return sw::wrong_length;
        if (k->padding)
            strip_pad(plain, bs);
        out = plain;
        return sw::ok;
    }
    // With padding the last plain block waits for Final, which decides
    // whether it carries a pad.
    if (k->padding && plain.size() >= bs) {
        k->held.assign(plain.end() - static_cast<long>(bs), plain.end());
        plain.resize(plain.size() - bs);
    }
    out = plain;
    return sw::ok;
}

}  // namespace r5::vtoken
