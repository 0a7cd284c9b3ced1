// A program that uses one token the way an application would, for tests
// that run several of them at once: each round hashes with the token's
// seed, enciphers and deciphers, and writes and reads back its own part of
// the user and the secure storage, checking every result against OpenSSL
// and against what it wrote. Usage: api_mix_worker UID PIN ROUNDS INDEX
// (INDEX 0 to 3 picks the worker's part of the storage areas). Exits 0 when
// every result was right, 1 at the first wrong one (printed).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quibex_api.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes pattern(size_t n, unsigned seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

bytes tdes_cbc_encrypt(const bytes &in) {
    bytes key(24);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i);  // the token's default "R5_KEY"
    unsigned char iv[8] = {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    bytes out(in.size() + 8);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

bytes seeded_sha1(const bytes &data) {
    bytes in = data;
    for (unsigned char c = 0x20; c < 0x40; ++c)
        in.push_back(c);  // the token's default "R5_Seed"
    bytes out(SHA_DIGEST_LENGTH);
    SHA1(in.data(), in.size(), out.data());
    return out;
}

int fail(long round, const char *what, uint32_t st) {
    std::fprintf(stderr, "round %ld: %s (status 0x%08X)\n", round, what, st);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s UID PIN ROUNDS INDEX\n", argv[0]);
        return 2;
    }
    const char *uid = argv[1];
    const char *pin = argv[2];
    const long rounds = std::strtol(argv[3], nullptr, 10);
    const unsigned index = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) % 4;

    uint32_t count = 0;
    void *h = nullptr;
    uint32_t st = QuibexFindDevice(&count);
    if (st == 0)
        st = QuibexOpen(uid, pin, 1, &h);
    if (st != 0)
        return fail(-1, "open", st);

    for (long round = 0; round < rounds; ++round) {
        const unsigned seed = index * 1000 + static_cast<unsigned>(round);

        const bytes data = pattern(1500 + index, seed);
        bytes digest(20);
        uint32_t len = 20;
        st = QuibexSHA1WithSeed(h, data.data(), static_cast<uint32_t>(data.size()), digest.data(), &len);
        if (st != 0 || digest != seeded_sha1(data))
            return fail(round, "seeded digest", st);

        const bytes plain = pattern(2500 + index * 8, seed + 1);
        const bytes want = tdes_cbc_encrypt(plain);
        bytes cipher(plain.size() + 8);
        len = static_cast<uint32_t>(cipher.size());
        st = QuibexEncrypt(h, 2, 1, plain.data(), static_cast<uint32_t>(plain.size()), cipher.data(), &len);
        cipher.resize(len);
        if (st != 0 || cipher != want)
            return fail(round, "encryption", st);
        bytes back(cipher.size());
        len = static_cast<uint32_t>(back.size());
        st = QuibexDecrypt(h, 2, 1, cipher.data(), static_cast<uint32_t>(cipher.size()), back.data(), &len);
        back.resize(len);
        if (st != 0 || back != plain)
            return fail(round, "decryption", st);

        const bytes user = pattern(1500, seed + 2);
        const uint32_t user_at = index * 2000;
        st = QuibexWriteUserStorage(h, user_at, user.data(), 1500);
        bytes user_back(1500);
        len = 1500;
        if (st == 0)
            st = QuibexReadUserStorage(h, user_at, user_back.data(), &len);
        if (st != 0 || user_back != user)
            return fail(round, "user storage", st);

        const bytes secure = pattern(800, seed + 3);
        const uint32_t secure_at = index * 1000;
        st = QuibexWriteSecureStorage(h, secure_at, secure.data(), 800);
        bytes secure_back(800);
        len = 800;
        if (st == 0)
            st = QuibexReadSecureStorage(h, secure_at, secure_back.data(), &len);
        if (st != 0 || secure_back != secure)
            return fail(round, "secure storage", st);
    }
    // No QuibexClose: closing ends the application's session on the token,
    // and with it the verification the other workers still rely on.
    return 0;
}
