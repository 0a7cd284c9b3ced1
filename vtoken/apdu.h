// Command APDUs as the token receives them: header, data field and
// expected length in the short and the extended encodings.
#pragma once

#include "bytes.h"

#include <cstdint>

namespace r5::vtoken {

// Status words the token answers with.
namespace sw {
constexpr uint16_t ok = 0x9000;
constexpr uint16_t memory_failure = 0x6581;
constexpr uint16_t wrong_length = 0x6700;
constexpr uint16_t security_not_satisfied = 0x6982;
constexpr uint16_t pin_locked = 0x6983;
constexpr uint16_t conditions_not_satisfied = 0x6985;
constexpr uint16_t wrong_data = 0x6A80;
constexpr uint16_t no_room = 0x6A84;
constexpr uint16_t wrong_p1p2 = 0x6A86;
constexpr uint16_t not_found = 0x6A88;
constexpr uint16_t wrong_offset = 0x6B00;
constexpr uint16_t ins_not_supported = 0x6D00;
constexpr uint16_t cla_not_supported = 0x6E00;
constexpr uint16_t wrong_pin_base = 0x63C0;
}  // namespace sw

struct apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    bytes data;
    bool has_le = false;
    uint32_t le = 0;  // 1..65536 when has_le (a zero Le byte or field means the maximum)
    bool extended = false;
};

// Parses one encoded command. Returns sw::ok, or sw::wrong_length when the
// declared lengths do not match the bytes.
uint16_t parse_apdu(const uint8_t *in, size_t len, apdu &out);

// Reply of a command: data followed by SW1 SW2.
bytes make_reply(const bytes &data, uint16_t status);

}  // namespace r5::vtoken
