// The fingerprint rule, shared by every platform.
#include "plugin/adapter_fingerprint.h"

#include <openssl/sha.h>

#include <cstdio>

namespace r5::plugin {

namespace {

// Both the length of the all-zero fallback and the cap on a chosen adapter's address.
constexpr size_t address_buffer = 32;

// Returns the first adapter in list order that is Ethernet, matches want_device and has a
// non-empty address. An Ethernet adapter with an empty address is skipped.
const network_adapter *first_ethernet(const std::vector<network_adapter> &adapters, bool want_device) {
    for (const auto &a : adapters) {
        if (a.type == adapter_type_ethernet && a.has_device == want_device && !a.address.empty())
            return &a;
    }
    return nullptr;
}

}  // namespace

std::vector<uint8_t> fingerprint_address(const std::vector<network_adapter> &adapters) {
    // Device-backed adapters are searched first; virtual ones are tried only when none of those
    // qualifies.
    const network_adapter *chosen = first_ethernet(adapters, true);
    if (chosen == nullptr)
        chosen = first_ethernet(adapters, false);
    if (chosen == nullptr)
        return std::vector<uint8_t>(address_buffer, 0);
    std::vector<uint8_t> address = chosen->address;
    if (address.size() > address_buffer)
        address.resize(address_buffer);
    return address;
}

std::string fingerprint_of(const std::vector<uint8_t> &address) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    // SHA_DIGEST_LENGTH is 20 bytes, so the loop yields 40 hex digits.
    SHA1(address.data(), address.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char b : digest) {
        // A pair buffer of 3 holds two digits plus the terminating zero.
        std::snprintf(pair, sizeof(pair), "%02X", b);
        hex += pair;
    }
    return hex;
}

std::string adapter_fingerprint() { return fingerprint_of(fingerprint_address(system_adapters())); }

}  // namespace r5::plugin
