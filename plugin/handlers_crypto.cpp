// Handlers for the token's digest, random numbers and ciphers.
#include <cstring>
#include <string>
#include <vector>

#include "api/quibex_api.h"
#include "api/token_list.h"
#include "plugin/code_page.h"
#include "plugin/handlers.h"

namespace r5::plugin {

namespace {

// These capacities are in bytes. seed_input_capacity bounds the decoded "random" member,
// cipher_input_capacity bounds cipher input in both directions, and the output capacities size the
// buffers that the exports write into.
constexpr size_t seed_input_capacity = 10496;
constexpr size_t digest_capacity = 100;
constexpr size_t cipher_input_capacity = 10496;
constexpr size_t cipher_output_capacity = 11008;
// These are the only method values that rule_block maps to a 16-byte block.
constexpr uint32_t sm4_ecb = 0x401;
constexpr uint32_t sm4_cbc = 0x402;

// The block the length rule uses: 16 for the SM4 methods, 8 for every other.
size_t rule_block(uint32_t method) { return (method == sm4_ecb || method == sm4_cbc) ? 16 : 8; }

// Without padding the input must be whole blocks; the refusal is stored.
status_t check_block_length(uint32_t method, uint32_t padding, size_t len) {
    // The length rule applies only when padding is 0. For example, method 0x402 with 20 bytes
    // gives 20 % 16 = 4 and is refused, while any other method with 16 bytes gives 16 % 8 = 0 and
    // passes. The refusal is also stored, so get_last_error reports it.
    if (padding == 0 && len % rule_block(method) != 0) {
        api::set_last_error(SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }
    return SAR_OK;
}

}  // namespace

status_t handle_sha1_with_seed(request_context &ctx) {
    std::vector<uint8_t> data;
    // Members are parsed before the handle is checked, so a malformed request returns its parse
    // status even when the handle is also bad.
    if (status_t st = ctx.in.read_bytes("random", seed_input_capacity, data))
        return st;
    if (status_t st = check_handle(ctx.handle))
        return st;
    uint8_t digest[digest_capacity] = {0};
    // len goes in as the 100-byte capacity and comes back as the digest length. The clamp on
    // output means outData never takes more than the buffer holds.
    uint32_t len = sizeof(digest);
    status_t st =
        QuibexSHA1WithSeed(ctx.handle, data.data(), static_cast<uint32_t>(data.size()), digest, &len);
    if (st == SAR_OK)
        ctx.out.set_bytes("outData", digest, len <= sizeof(digest) ? len : sizeof(digest));
    return st;
}

status_t handle_gen_random(request_context &ctx) {
    uint32_t len = 0;
    if (!ctx.in.read_number("inDataLen", len))
        return SAR_INVALIDPARAMERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    // A handle can pass check_handle and still have no device in its entry; that case is answered
    // SAR_NOT_OPENED before any size check.
    if (!api::entry_has_device(ctx.handle))
        return SAR_NOT_OPENED;
    // This is checked before the buffer is allocated, so a huge inDataLen never reaches the
    // allocation or the export.
    if (len > max_reply_bytes)
        return SAR_BUFFER_TOO_SMALL;  // the reply could not carry them
    // The buffer has 16 zero bytes beyond len, but only the first len bytes go into outData.
    std::vector<uint8_t> out(static_cast<size_t>(len) + 16, 0);
    status_t st = QuibexGenRandom(ctx.handle, len, out.data());
    if (st == SAR_OK)
        ctx.out.set_bytes("outData", out.data(), len);
    return st;
}

status_t handle_decrypt(request_context &ctx) {
    uint32_t method = 0, padding = 0;
    std::vector<uint8_t> in;
    if (!ctx.in.read_number("method", method) || !ctx.in.read_number("paddingType", padding))
        return SAR_INVALIDPARAMERR;
    if (status_t st = ctx.in.read_bytes("inData", cipher_input_capacity, in))
        return st;
    if (status_t st = check_handle(ctx.handle))
        return st;
    if (status_t st = check_block_length(method, padding, in.size()))
        return st;
    std::vector<uint8_t> out(cipher_output_capacity, 0);
    // out_len goes in as the 11008-byte capacity and comes back as the plaintext length.
    uint32_t out_len = static_cast<uint32_t>(out.size());
    status_t st = QuibexDecrypt(ctx.handle, method, padding, in.data(), static_cast<uint32_t>(in.size()),
                                out.data(), &out_len);
    if (st != SAR_OK)
        return st;
    // The result is taken as zero-terminated text.
    size_t limit = out_len < out.size() ? out_len : out.size();
    const char *text = reinterpret_cast<const char *>(out.data());
    // out_len is first clamped to the buffer, and strnlen then stops at the first zero byte. For
    // example, out_len 16 with a zero at index 5 yields 5 characters, and the bytes after the zero
    // are dropped.
    std::string plain(text, strnlen(text, limit));
    std::string utf8;
    // If the conversion to UTF-8 fails, the handler returns SAR_INDATAERR and writes no outData,
    // even though decryption succeeded.
    if (!ansi_to_utf8(plain, utf8))
        return SAR_INDATAERR;
    ctx.out.set_text("outData", utf8);
    return SAR_OK;
}

status_t handle_encrypt(request_context &ctx) {
    uint32_t method = 0, padding = 0;
    std::string text;
    if (!ctx.in.read_number("method", method) || !ctx.in.read_number("paddingType", padding) ||
        !ctx.in.read_text("inData", text))
        return SAR_INVALIDPARAMERR;
    std::string converted;
    // The UTF-8 text is converted to the OEM code page before encryption. The length checks below
    // and the cipher both work on the converted bytes, not on the received text.
    if (!utf8_to_oem(text, converted))
        return SAR_INDATAERR;
    // Any size from 10496 bytes upward is refused, and this happens before the handle is checked.
    if (converted.size() >= cipher_input_capacity)
        return SAR_INDATALENERR;
    if (status_t st = check_handle(ctx.handle))
        return st;
    if (status_t st = check_block_length(method, padding, converted.size()))
        return st;
    std::vector<uint8_t> out(cipher_output_capacity, 0);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    status_t st =
        QuibexEncrypt(ctx.handle, method, padding, reinterpret_cast<const uint8_t *>(converted.data()),
                      static_cast<uint32_t>(converted.size()), out.data(), &out_len);
    if (st == SAR_OK)
        ctx.out.set_bytes("outData", out.data(), out_len <= out.size() ? out_len : out.size());
    return st;
}

}  // namespace r5::plugin
