// Reading request members: text, number and Base64 bytes members of any
// JSON text, and the Base64 codec itself. Whatever decodes must encode and
// decode again to the same bytes, and any bytes must survive an encode and
// a decode.
//
// Input: capacity selector (1), then the JSON text (or Base64 text).
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "plugin/base64.h"
#include "plugin/data_packing.h"

namespace {

const char *const names[] = {"function", "keyUID", "inData", "inDataLen", "offset", "random", ""};

void check_members(const std::string &text, size_t capacity) {
    r5::plugin::CDataUnPacking in(text);
    for (const char *name : names) {
        std::string s;
        in.read_text(name, s);
        uint32_t n = 0;
        in.read_number(name, n);
        std::vector<uint8_t> b;
        r5::status_t st = in.read_bytes(name, capacity, b);
        if (st == 0)
            R5_FUZZ_CHECK(b.size() <= capacity);
        r5::fuzz::trace("\"%s\": text \"%s\", number %u, bytes 0x%x (%zu)", name, s.c_str(), n, st, b.size());
    }
}

void check_base64(const std::string &text, const uint8_t *data, size_t size) {
    std::vector<uint8_t> decoded;
    if (r5::plugin::base64_decode(text, decoded)) {
        std::string again = r5::plugin::base64_encode(decoded.data(), decoded.size());
        std::vector<uint8_t> round;
        R5_FUZZ_CHECK(r5::plugin::base64_decode(again, round));
        R5_FUZZ_CHECK(round == decoded);
    }
    std::string encoded = r5::plugin::base64_encode(data, size);
    R5_FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    std::vector<uint8_t> back;
    R5_FUZZ_CHECK(r5::plugin::base64_decode(encoded, back));
    R5_FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    r5::fuzz::input in(data, size);
    size_t capacity = static_cast<size_t>(in.u8()) * 8;
    std::vector<uint8_t> rest = in.rest();
    std::string text(rest.begin(), rest.end());
    check_members(text, capacity);
    check_base64(text, data, size);
    return 0;
}
