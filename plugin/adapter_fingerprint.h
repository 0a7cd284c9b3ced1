// The adapter fingerprint: SHA-1 over the hardware address of this machine's
// first Ethernet adapter, as 40 upper-case hexadecimal digits.
//
// Adapters are taken in the system's order. An Ethernet adapter backed by a
// device (on Linux, one with a "device" link in sysfs; on Windows, every
// adapter GetAdaptersInfo lists) is preferred; a virtual Ethernet interface
// counts only when there is no other. Without any, the fingerprint is that
// of 32 zero bytes.
//
// The list of adapters is the platform's (adapter_list_linux.cpp,
// platform/windows/adapter_list.cpp); the rule is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r5::plugin {

// The type every platform gives an Ethernet adapter (ARPHRD_ETHER). Other
// types are the platform's own: ARPHRD_* on Linux, the IF_TYPE_* value plus
// windows_adapter_type_base on Windows, so that none reads as Ethernet.
constexpr unsigned adapter_type_ethernet = 1;
constexpr unsigned windows_adapter_type_base = 0x10000;

struct network_adapter {
    std::string name;
    unsigned type = 0;        // adapter_type_ethernet for Ethernet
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
