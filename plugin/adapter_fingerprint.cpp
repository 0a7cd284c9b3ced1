#include "plugin/adapter_fingerprint.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>

namespace r5::plugin {

namespace {

constexpr size_t address_buffer = 32;

unsigned sysfs_type(const std::string &name)
{
    std::ifstream in("/sys/class/net/" + name + "/type");
    unsigned type = 0;
    if (!(in >> type))
        return 0;
    return type;
}

bool sysfs_has_device(const std::string &name)
{
    struct stat st;
    return ::lstat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
}

const network_adapter *first_ethernet(const std::vector<network_adapter> &adapters, bool want_device)
{
    for (const auto &a : adapters) {
        if (a.type == ARPHRD_ETHER && a.has_device == want_device && !a.address.empty())
            return &a;
    }
    return nullptr;
}

}  // namespace

std::vector<network_adapter> system_adapters()
{
    std::vector<network_adapter> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr)
            continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(it->ifa_addr);
        network_adapter a;
        a.name = it->ifa_name;
        a.type = sysfs_type(a.name);
        if (a.type == 0)
            a.type = ll->sll_hatype;
        a.has_device = sysfs_has_device(a.name);
        size_t len = ll->sll_halen;
        if (len > sizeof(ll->sll_addr))
            len = sizeof(ll->sll_addr);
        a.address.assign(ll->sll_addr, ll->sll_addr + len);
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<uint8_t> fingerprint_address(const std::vector<network_adapter> &adapters)
{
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

std::string fingerprint_of(const std::vector<uint8_t> &address)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(address.data(), address.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char b : digest) {
        std::snprintf(pair, sizeof(pair), "%02X", b);
        hex += pair;
    }
    return hex;
}

std::string adapter_fingerprint()
{
    return fingerprint_of(fingerprint_address(system_adapters()));
}

}  // namespace r5::plugin
