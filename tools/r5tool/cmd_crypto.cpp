// random, encrypt, decrypt, digest: the token's cryptography.
#include <cstdint>
#include <cstring>

#include "commands.h"
#include "failure.h"
#include "pin_source.h"
#include "quibex_api.h"
#include "report.h"
#include "token_session.h"

namespace r5tool {

namespace {

constexpr uint32_t max_random = 1u << 20;

struct method_name {
    const char *name;
    uint32_t value;
};

constexpr method_name methods[] = {
    {"des-ecb", QUIBEX_METHOD_DES_ECB},       {"des-cbc", QUIBEX_METHOD_DES_CBC},
    {"2des-ecb", QUIBEX_METHOD_2DES_ECB},     {"2des-cbc", QUIBEX_METHOD_2DES_CBC},
    {"3des-ecb", QUIBEX_METHOD_3DES_ECB},     {"3des-cbc", QUIBEX_METHOD_3DES_CBC},
    {"aes128-ecb", QUIBEX_METHOD_AES128_ECB}, {"aes128-cbc", QUIBEX_METHOD_AES128_CBC},
    {"aes192-ecb", QUIBEX_METHOD_AES192_ECB}, {"aes192-cbc", QUIBEX_METHOD_AES192_CBC},
    {"aes256-ecb", QUIBEX_METHOD_AES256_ECB}, {"aes256-cbc", QUIBEX_METHOD_AES256_CBC},
    {"sm4-ecb", QUIBEX_METHOD_SM4_ECB},
};

uint32_t method_of(const invocation &inv) {
    const std::string *text = inv.value("method");
    if (text == nullptr)
        throw usage_error(std::string(inv.command->words) + ": --method is required\nTry 'r5tool " +
                          inv.command->words + " --help'.");
    for (const method_name &m : methods)
        if (*text == m.name)
            return m.value;
    uint64_t v = 0;
    if (parse_number(*text, UINT32_MAX, v))
        return static_cast<uint32_t>(v);
    throw usage_error("unknown method \"" + *text + "\"\nTry 'r5tool " + std::string(inv.command->words) +
                      " --help'.");
}

uint32_t padding_of(const invocation &inv) {
    std::string p = inv.value_or("padding", "pkcs");
    if (p == "pkcs")
        return QUIBEX_PADDING_PKCS;
    if (p == "none")
        return QUIBEX_PADDING_NONE;
    throw usage_error("--padding takes pkcs or none, not \"" + p + "\"");
}

// The input and output of a data command: --input/--in-format and
// --output/--out-format (or --format).
struct data_ends {
    std::string source;
    data_format in;
    std::string target;
    data_format out;
};

data_ends ends_of(const invocation &inv) {
    data_ends e;
    e.source = inv.value_or("input", "-");
    e.in = inv.value("in-format") ? parse_format(*inv.value("in-format"), "in-format")
                                  : default_format(e.source);
    e.target = inv.value_or("output", "-");
    const std::string *of = inv.value("out-format") ? inv.value("out-format") : inv.value("format");
    e.out =
        of ? parse_format(*of, inv.value("out-format") ? "out-format" : "format") : default_format(e.target);
    inv.out->check_data_target(e.target, e.out);
    return e;
}

using cipher_fn = uint32_t (*)(void *, uint32_t, uint32_t, const unsigned char *, uint32_t, unsigned char *,
                               uint32_t *);

int run_cipher(const invocation &inv, cipher_fn fn, const char *what) {
    uint32_t method = method_of(inv);
    uint32_t padding = padding_of(inv);
    data_ends e = ends_of(inv);
    inv.check_one_stdin(e.source);
    bytes in = read_data(e.source, e.in, "the data");

    token_session s(choose_token(inv), login::none, nullptr);
    uint32_t needed = 0;
    const uint32_t in_len = static_cast<uint32_t>(in.size());
    const unsigned char nothing = 0;
    const unsigned char *in_bytes = in.empty() ? &nothing : in.data();
    uint32_t st = fn(s.handle(), method, padding, in_bytes, in_len, nullptr, &needed);
    if (st != QUIBEX_OK)
        throw failure(st, std::string("cannot ") + what);
    bytes out(needed);
    uint32_t produced = needed;
    if (needed == 0)
        out.resize(1);  // a buffer to pass; nothing is produced into it
    st = fn(s.handle(), method, padding, in_bytes, in_len, out.data(), &produced);
    if (st != QUIBEX_OK)
        throw failure(st, std::string("cannot ") + what);
    out.resize(produced <= needed ? produced : needed);
    inv.out->data(out, e.target, e.out);
    return exit_ok;
}

}  // namespace

int run_random(const invocation &inv) {
    uint64_t length = 0;
    const std::string &text = inv.arguments.at(0);
    if (!parse_number(text, max_random, length) || length == 0)
        throw usage_error("LENGTH is a number from 1 to " + std::to_string(max_random) + ", not \"" + text +
                          "\"");
    std::string target = inv.value_or("output", "-");
    data_format f =
        inv.value("format") ? parse_format(*inv.value("format"), "format") : default_format(target);
    inv.out->check_data_target(target, f);

    token_session s(choose_token(inv), login::none, nullptr);
    bytes data(length);
    uint32_t st = QuibexGenRandom(s.handle(), static_cast<uint32_t>(length), data.data());
    if (st != QUIBEX_OK)
        throw failure(st, "cannot draw random bytes");
    inv.out->data(data, target, f);
    return exit_ok;
}

int run_encrypt(const invocation &inv) { return run_cipher(inv, QuibexEncrypt, "encrypt"); }

int run_decrypt(const invocation &inv) { return run_cipher(inv, QuibexDecrypt, "decrypt"); }

int run_digest(const invocation &inv) {
    data_ends e = ends_of(inv);
    inv.check_one_stdin(e.source);
    bytes in = read_data(e.source, e.in, "the data");
    std::string uid = choose_token(inv);
    secret pin = read_pin(inv, pin_kind::user);
    token_session s(uid, login::user, &pin);
    bytes digest(QUIBEX_SHA1_SIZE);
    uint32_t length = QUIBEX_SHA1_SIZE;
    const unsigned char nothing = 0;
    uint32_t st = QuibexSHA1WithSeed(s.handle(), in.empty() ? &nothing : in.data(),
                                     static_cast<uint32_t>(in.size()), digest.data(), &length);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot compute the digest");
    digest.resize(length <= QUIBEX_SHA1_SIZE ? length : QUIBEX_SHA1_SIZE);
    inv.out->data(digest, e.target, e.out);
    return exit_ok;
}

}  // namespace r5tool
