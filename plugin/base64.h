// Base64 of the JSON byte members: the standard alphabet with "="
// completion. Decoding skips CR LF pairs and lone LF, as pages that wrap
// their Base64 text expect; anything else outside the alphabet is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace r5::plugin {

std::string base64_encode(const uint8_t *data, size_t len);

// False when the text is not Base64.
bool base64_decode(const std::string &text, std::vector<uint8_t> &out);

}  // namespace r5::plugin
