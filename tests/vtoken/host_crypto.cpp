// OpenSSL computations of the host's side for the token tests.
#include "host_crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace r5::test {

namespace {
// Hashes the whole input in one EVP_Digest call into a buffer of EVP_MAX_MD_SIZE, then shrinks it
// to the length OpenSSL reports, so SHA-1 gives 20 bytes and SHA-256 or SM3 give 32. A failing
// digest throws, so callers never get a partly filled buffer; an empty input yields the digest of
// the empty message.
bytes md(const EVP_MD *type, const bytes &in) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(in.data(), in.size(), out.data(), &n, type, nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(n);
    return out;
}
}  // namespace

bytes sha1_of(const bytes &in) { return md(EVP_sha1(), in); }
bytes sha256_of(const bytes &in) { return md(EVP_sha256(), in); }
bytes sm3_of(const bytes &in) { return md(EVP_sm3(), in); }

bytes pin_key(const std::string &pin) {
    // The PIN is zero-filled up to 16 bytes but never cut, so "1234" hashes as 4 characters plus
    // 12 zeros, while a 20-character PIN hashes all 20 bytes.
    bytes field(std::max<size_t>(pin.size(), 16), 0);
    std::copy(pin.begin(), pin.end(), field.begin());
    bytes d = sha1_of(field);
    // SHA-1 gives 20 bytes; only the first 16 are kept as the key.
    d.resize(16);
    return d;
}

// Runs one whole message through a cipher fetched by its OpenSSL name, with padding off, so the
// output has the input's length and a block-mode input that is not a whole number of blocks makes
// the final step fail and throw. An empty iv is passed as null, which ECB modes need. The context
// and the cipher are freed before any error is thrown.
bytes evp_crypt(const std::string &cipher, const bytes &key, const bytes &iv, const bytes &in, bool encrypt) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher.c_str(), nullptr);
    if (c == nullptr)
        throw std::runtime_error("no cipher " + cipher);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The 32 spare bytes leave room for whatever the update and final steps write beyond the input
    // length.
    bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                encrypt ? 1 : 0) == 1;
    // Set after init, so that the init call does not turn padding back on before any data is
    // processed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (!ok)
        throw std::runtime_error("cipher failed: " + cipher);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

bytes protected_block(const bytes &key, const bytes &payload) {
    size_t n = payload.size();
    // Rounds n + 2 up past the next multiple of 16, so at least one byte is always left for 0x80:
    // n = 8 gives 16 bytes and n = 14 gives 32.
    bytes block(((n + 2) / 16 + 1) * 16, 0);
    // The payload length goes first as two bytes, low byte first.
    block[0] = static_cast<uint8_t>(n);
    block[1] = static_cast<uint8_t>(n >> 8);
    std::copy(payload.begin(), payload.end(), block.begin() + 2);
    block[n + 2] = 0x80;
    return evp_crypt("SM4-ECB", key, {}, block, true);
}

bytes pin_mac(const bytes &key, const bytes &iv, const bytes &value) {
    // ISO 9797-1 method 2 always appends 0x80, so a 16-byte value grows to 32 bytes and a 5-byte
    // value to 16.
    bytes padded(value);
    padded.push_back(0x80);
    while (padded.size() % 16 != 0)
        padded.push_back(0);
    bytes enc = evp_crypt("SM4-CBC", key, iv, padded, true);
    // The MAC is the first four bytes of the last CBC block, which depends on every block before
    // it.
    return bytes(enc.end() - 16, enc.end() - 12);
}

bytes to_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes range_bytes(uint8_t first, size_t count) {
    bytes b(count);
    for (size_t i = 0; i < count; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

}  // namespace r5::test
