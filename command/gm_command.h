// The command record: one per token command, with its ISO/IEC 7816-4 style
// encoding (short and extended cases) and the limits checked before encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/secret_bytes.h"

namespace r5 {

// Command cases: 1-4 short, 0x12-0x14 extended, 0x22-0x24 chosen at encoding.
enum : int32_t {
    case_1 = 1,
    case_2 = 2,
    case_3 = 3,
    case_4 = 4,
    case_ext_2 = 0x12,
    case_ext_3 = 0x13,
    case_ext_4 = 0x14,
    case_auto_2 = 0x22,
    case_auto_3 = 0x23,
    case_auto_4 = 0x24,
};

constexpr size_t command_name_max = 64;

// What the exchange made of a command (command/exchange.h).
enum class exchange_result : int32_t {
    not_run = -1,  // not exchanged yet
    done = 0,
    encode_failed = 2,
    device_lost = 3,
    malformed = 6,
    transport_failed = 7,
    outcome_unknown = 8,  // a command sent once lost its reply
};

struct gm_command {
    int32_t cmd_case = 0;
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint32_t lc = 0;
    uint32_t le = 0;             // 0 with an extended case asks for 65536
    bool has_data = false;       // a data field is present
    secret_bytes data;           // owned by the command; may hold a secret
    std::vector<uint8_t> reply;  // reply data without SW1 SW2
    uint32_t sw1 = 0;
    uint32_t sw2 = 0;
    char name[command_name_max] = {};

    // Set by the exchange: the reply's status word (SW1 SW2) or one the
    // exchange makes itself, its result, and how often the frame was sent.
    uint32_t status_word = 0;
    exchange_result result = exchange_result::not_run;
    uint32_t sends = 0;

    gm_command() = default;
    gm_command(const char *cmd_name, int32_t c, uint8_t cla_, uint8_t ins_, uint8_t p1_, uint8_t p2_,
               uint32_t le_ = 0);

    // Replaces the data field with a copy of bytes; sets Lc to len.
    void set_data(const uint8_t *bytes, size_t len);
    void set_data(const secret_bytes &bytes) { set_data(bytes.data(), bytes.size()); }
    void set_data(const std::vector<uint8_t> &bytes) { set_data(bytes.data(), bytes.size()); }
};

// Encoded length for the command's case as it stands (0 for an unknown case).
size_t gm_encoded_length(const gm_command &cmd);

// Resolves a 0x2x case, checks the limits of the case and writes the encoded
// command into out (capacity cap). Returns its length, or 0 when a limit is
// broken or it does not fit cap.
size_t gm_encode(gm_command &cmd, uint8_t *out, size_t cap);
// The same into a vector (empty when a limit is broken).
bool gm_encode(gm_command &cmd, std::vector<uint8_t> &frame);

}  // namespace r5
