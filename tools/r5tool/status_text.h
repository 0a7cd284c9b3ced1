// What a library status means, from the table of the public header.
#pragma once

#include <cstdint>
#include <string>

namespace r5tool {

// The status's name in the header ("QUIBEX_ERR_PIN_INCORRECT"), or null for
// a value the header does not list.
const char *status_name(uint32_t status);
// Its one-line meaning, or "unknown status" for a value not listed.
const char *status_meaning(uint32_t status);
// "0x0A000024"
std::string status_hex(uint32_t status);
// "PIN incorrect; tries remain (status 0x0A000024)"
std::string describe_status(uint32_t status);

}  // namespace r5tool
