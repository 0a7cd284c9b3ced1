// The adapter list on Linux: the link-layer addresses getifaddrs() reports,
// with each interface's type and device link from sysfs.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "plugin/adapter_fingerprint.h"

namespace r5::plugin {

namespace {

// Reads the interface's ARPHRD type from sysfs. It gives 0 when the file is missing or unreadable
// as a number, which the caller treats as unknown.
unsigned sysfs_type(const std::string &name) {
    std::ifstream in("/sys/class/net/" + name + "/type");
    unsigned type = 0;
    if (!(in >> type))
        return 0;
    return type;
}

bool sysfs_has_device(const std::string &name) {
    struct stat st;
    // lstat checks that the device entry itself exists, without following it.
    return ::lstat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
}

}  // namespace

std::vector<network_adapter> system_adapters() {
    std::vector<network_adapter> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        // Only AF_PACKET entries carry a hardware address. getifaddrs also lists each interface's
        // IP addresses, and those entries are skipped here.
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
        // sll_halen is clamped to the size of the sll_addr array before copying.
        if (len > sizeof(ll->sll_addr))
            len = sizeof(ll->sll_addr);
        a.address.assign(ll->sll_addr, ll->sll_addr + len);
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace r5::plugin
