// The adapter fingerprint: SHA-1 over the hardware address of this machine's
// first Ethernet adapter, as 40 upper-case hexadecimal digits.
//
// Adapters are taken in the system's order. An Ethernet adapter backed by a
// device (it has a "device" link in sysfs) is preferred; a virtual Ethernet
// interface counts only when there is no other. Without any, the fingerprint
// is that of 32 zero bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r5::plugin {

struct network_adapter {
    std::string name;
    unsigned type = 0;        // ARPHRD_* value; 1 is Ethernet
    bool has_device = false;  // backed by a bus device, not virtual
    std::vector<uint8_t> address;
};

// The adapters of this machine in the system's order.
std::vector<network_adapter> system_adapters();

// The address the fingerprint is taken over: the chosen adapter's address
// (at most 32 bytes), or 32 zero bytes.
std::vector<uint8_t> fingerprint_address(const std::vector<network_adapter> &adapters);

// SHA-1 of the address in upper-case hexadecimal.
std::string fingerprint_of(const std::vector<uint8_t> &address);

std::string adapter_fingerprint();

}  // namespace r5::plugin
