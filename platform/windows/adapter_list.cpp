// The adapter list on Windows, from GetAdaptersInfo: every adapter it lists,
// in its order, with its hardware address. Ethernet adapters get
// adapter_type_ethernet; the others keep their IF_TYPE_* value above
// windows_adapter_type_base.
#include "plugin/adapter_fingerprint.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

namespace r5::plugin {

namespace {

// The first request's size; a longer list is asked for again with the size
// the system names. The list may grow in between, hence a few tries.
constexpr ULONG first_request = 648;
constexpr int tries = 4;

}  // namespace

std::vector<network_adapter> system_adapters() {
    std::vector<network_adapter> out;
    ULONG size = first_request;
    // IP_ADAPTER_INFO records are aligned like the largest member they hold.
    std::vector<unsigned long long> buf;
    DWORD rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < tries && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.assign(size / sizeof(unsigned long long) + 1, 0);
        size = static_cast<ULONG>(buf.size() * sizeof(unsigned long long));
        rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO *>(buf.data()), &size);
    }
    if (rc != NO_ERROR)
        return out;
    for (const IP_ADAPTER_INFO *a = reinterpret_cast<const IP_ADAPTER_INFO *>(buf.data()); a != nullptr;
         a = a->Next) {
        network_adapter n;
        n.name.assign(a->AdapterName, strnlen(a->AdapterName, sizeof a->AdapterName));
        n.type =
            a->Type == MIB_IF_TYPE_ETHERNET ? adapter_type_ethernet : windows_adapter_type_base + a->Type;
        n.has_device = true;
        const size_t len = std::min<size_t>(a->AddressLength, sizeof a->Address);
        n.address.assign(a->Address, a->Address + len);
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace r5::plugin
