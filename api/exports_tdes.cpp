// Triple DES (three keys, ECB) with PKCS#5 padding, on the host alone.
#include <cstring>
#include <new>
#include <vector>

#include "api/quibex_api.h"
#include "command/status.h"
#include "crypto/tdes.h"

using namespace r5;

namespace {

constexpr uint32_t block = 8;
// Results of the decryption export besides 0.
constexpr uint32_t bad_length = 1;
constexpr uint32_t bad_padding = 2;
// Largest input whose padded length still fits a 32-bit length.
constexpr uint32_t max_plain_length = 0xFFFFFFFFu - block;

}  // namespace

extern "C" {

uint32_t Quibex3DesECBPkcs5Encrypt(const unsigned char *key, const unsigned char *in, uint32_t inLength,
                                   unsigned char *out, uint32_t *outLength) {
    if (key == nullptr || (in == nullptr && inLength != 0) || out == nullptr || outLength == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    if (inLength > max_plain_length)
        return R5_FAIL(SAR_INDATALENERR);
    uint32_t pad = block - inLength % block;  // 1..8; a whole block when aligned
    uint32_t padded = inLength + pad;
    if (*outLength < padded) {
        *outLength = padded;
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    }
    std::vector<uint8_t> work;
    try {
        work.assign(padded, static_cast<uint8_t>(pad));
    } catch (const std::bad_alloc &) {
        return R5_FAIL(SAR_FAIL);
    }
    if (inLength != 0)
        std::memcpy(work.data(), in, inLength);
    size_t produced = 0;
    crypto::tdes_ecb_encrypt(key, work.data(), work.size(), out, &produced);
    *outLength = static_cast<uint32_t>(produced);
    return SAR_OK;
}

uint32_t Quibex3DesECBPkcs5Decrypt(const unsigned char *key, const unsigned char *in, uint32_t inLength,
                                   unsigned char *out, uint32_t *outLength) {
    if (key == nullptr || out == nullptr || outLength == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    // An empty input has no padding byte: it is a length error like any
    // input that is not whole blocks.
    if (inLength == 0 || inLength % block != 0)
        return bad_length;
    if (in == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    std::vector<uint8_t> work;
    try {
        work.resize(inLength);
    } catch (const std::bad_alloc &) {
        return R5_FAIL(SAR_FAIL);
    }
    size_t produced = 0;
    crypto::tdes_ecb_decrypt(key, in, inLength, work.data(), &produced);
    uint8_t pad = work[inLength - 1];
    if (pad == 0 || pad > block)
        return bad_padding;
    for (uint32_t i = inLength - pad; i < inLength; ++i)
        if (work[i] != pad)
            return bad_padding;
    uint32_t plain = inLength - pad;
    if (*outLength < plain) {
        *outLength = plain;
        return R5_FAIL(SAR_BUFFER_TOO_SMALL);
    }
    std::memcpy(out, work.data(), plain);
    *outLength = plain;
    return SAR_OK;
}

}  // extern "C"
