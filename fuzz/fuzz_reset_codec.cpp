// The password-reset codec on untrusted bytes: opening a request with a
// main key (directly and through the two host-only exports that take a
// request from a page), unwrapping a response, and the PIN block for PIN
// texts of any content. An opened request sealed into a response must
// unwrap to the same record under the same key.
//
// Input: main key (24), selector (1), admin PIN and new PIN (16-bit length
// + bytes each), then the request or response bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/quibex_api.h"
#include "api/reset_codec.h"
#include "crypto/tdes.h"
#include "fuzz_input.h"

namespace {

namespace api = r5::api;
using r5::SAR_OK;

std::string text_of(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

void check_request(const uint8_t *key, const std::vector<uint8_t> &req, const std::string &admin,
                   const std::string &pin) {
    uint8_t record[api::reset_work_size];
    r5::status_t st = api::open_request(key, req.data(), req.size(), record);
    if (req.size() < api::reset_min_request_length || req.size() > api::reset_max_length)
        R5_FUZZ_CHECK(st != SAR_OK);

    // Text fields are exactly 32 bytes each, as the export promises callers.
    std::vector<char> info(api::reset_field_size), stamp(api::reset_field_size), uid(api::reset_field_size);
    uint32_t info_st = QuibexGetRequestInfo(key, req.data(), static_cast<uint32_t>(req.size()), info.data(),
                                            stamp.data(), uid.data());
    R5_FUZZ_CHECK(info_st == st);
    r5::fuzz::trace("request: open 0x%x", st);
    if (info_st == SAR_OK) {
        R5_FUZZ_CHECK(std::memchr(info.data(), 0, info.size()) != nullptr);
        R5_FUZZ_CHECK(std::memchr(uid.data(), 0, uid.size()) != nullptr);
        R5_FUZZ_CHECK(std::memchr(stamp.data(), 0, stamp.size()) != nullptr);
    }

    std::vector<uint8_t> response(api::reset_response_size);
    uint32_t len = static_cast<uint32_t>(response.size());
    uint32_t resp_st = QuibexGenResetpwdResponse(key, req.data(), static_cast<uint32_t>(req.size()),
                                                 admin.c_str(), pin.c_str(), response.data(), &len);
    r5::fuzz::trace("response made: 0x%x", resp_st);
    if (st != SAR_OK) {
        R5_FUZZ_CHECK(resp_st != SAR_OK);
        return;
    }
    if (resp_st != SAR_OK)
        return;
    R5_FUZZ_CHECK(len == api::reset_response_size);
    // The response carries the record's fields back under the main key.
    uint8_t inner[api::reset_work_size] = {};
    size_t inner_len = 0;
    R5_FUZZ_CHECK(api::unwrap_response(response.data(), len, inner, &inner_len) == SAR_OK);
    std::vector<uint8_t> plain(inner_len + 16);
    size_t plain_len = 0;
    r5::crypto::tdes_ecb_decrypt(key, inner, inner_len, plain.data(), &plain_len);
    R5_FUZZ_CHECK(plain_len >= api::reset_plain_response_size);
    R5_FUZZ_CHECK(std::memcmp(plain.data(), response.data(), api::reset_random_size) == 0);
    R5_FUZZ_CHECK(std::memcmp(plain.data() + 16, record + 16, api::reset_record_size - 16) == 0);
}

void check_response(const std::vector<uint8_t> &resp) {
    uint8_t out[api::reset_work_size];
    size_t out_len = 0;
    r5::status_t st = api::unwrap_response(resp.data(), resp.size(), out, &out_len);
    if (resp.size() < api::reset_response_size || resp.size() > api::reset_max_length)
        R5_FUZZ_CHECK(st != SAR_OK);
    r5::fuzz::trace("response: unwrap 0x%x, length %zu", st, out_len);
    if (st == SAR_OK)
        R5_FUZZ_CHECK(out_len <= api::reset_work_size);
}

void check_pin_block(const std::string &admin, const std::string &pin, const std::vector<uint8_t> &seed) {
    uint8_t n[16] = {};
    if (!seed.empty())
        std::memcpy(n, seed.data(), std::min(seed.size(), sizeof n));
    uint8_t block[api::pin_block_size];
    r5::status_t st = api::make_pin_block(admin.c_str(), pin.c_str(), n, block);
    if (std::strlen(admin.c_str()) > api::reset_admin_pin_max ||
        std::strlen(pin.c_str()) > api::reset_new_pin_max)
        R5_FUZZ_CHECK(st != SAR_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    r5::fuzz::input in(data, size);
    std::vector<uint8_t> key = in.bytes(api::tdes_key_size);
    key.resize(api::tdes_key_size, 0);
    uint8_t sel = in.u8();
    std::string admin = text_of(in.sized());
    std::string pin = text_of(in.sized());
    std::vector<uint8_t> rest = in.rest();
    if (sel & 1)
        check_response(rest);
    else
        check_request(key.data(), rest, admin, pin);
    check_pin_block(admin, pin, rest);
    return 0;
}
