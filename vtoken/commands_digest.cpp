// Digest commands: one digest in progress on the token (algorithm 1 SM3,
// 2 SHA-1, 4 SHA-256). DigestFileUpdate hashes a token file in place;
// over "R5_Seed" it needs the user.
#include "token.h"

#include <cstring>

namespace r5::vtoken {

namespace {
constexpr uint8_t init_tail[4] = {0, 0, 0, 0};
}

uint16_t token::cmd_digest_init(const apdu &a, bytes &) {
    if (!digest::supported(a.p2))
        return sw::wrong_p1p2;
    // With data: prefix bytes followed by four zero bytes; the prefix is
    // the start of the message.
    if (!a.data.empty() &&
        (a.data.size() < 4 || std::memcmp(a.data.data() + a.data.size() - 4, init_tail, 4) != 0))
        return sw::wrong_data;
    if (!digest_.init(a.p2))
        return sw::memory_failure;
    if (a.data.size() > 4 && !digest_.update(a.data.data(), a.data.size() - 4))
        return sw::memory_failure;
    return sw::ok;
}

uint16_t token::cmd_digest_update(const apdu &a, bytes &) {
    if (!digest_.active())
        return sw::conditions_not_satisfied;
    if (!digest_.update(a.data.data(), a.data.size()))
        return sw::memory_failure;
    return sw::ok;
}

uint16_t token::cmd_digest_file_update(const apdu &a, bytes &) {
    const bytes &d = a.data;
    if (d.size() < 8 || d.size() != 8u + get_be16(d.data() + 6))
        return sw::wrong_length;
    int app = app_index(get_be16(d.data()));
    std::string name(d.begin() + 8, d.end());
    token_file *f = app == 0 ? st_.find_file(name) : nullptr;
    if (f == nullptr)
        return sw::not_found;
    uint32_t needed = name == file_seed ? rights::user : f->read_rights;
    if (!has_right(app, needed))
        return sw::security_not_satisfied;
    if (!digest_.active())
        return sw::conditions_not_satisfied;
    size_t offset = get_be16(d.data() + 2);
    size_t length = get_be16(d.data() + 4);
    if (offset + length > f->content.size())
        return sw::wrong_offset;
    if (!digest_.update(f->content.data() + offset, length))
        return sw::memory_failure;
    return sw::ok;
}

uint16_t token::cmd_digest_final(const apdu &a, bytes &out) {
    if (!a.data.empty())
        return sw::wrong_length;
    if (!digest_.active())
        return sw::conditions_not_satisfied;
    if (!digest_.final(out))
        return sw::memory_failure;
    return sw::ok;
}

}  // namespace r5::vtoken
