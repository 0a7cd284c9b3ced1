// What the plugin host learns from Windows about its machine: the module
// path (GetModuleFileNameA) and the adapter list (GetAdaptersInfo). Under
// Wine both are checked against what Linux itself says: the program's
// directory as Wine names it, and the Ethernet interfaces in
// /sys/class/net.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "plugin/adapter_fingerprint.h"
#include "plugin/module_path.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

// Windows paths compare without regard to case, so both sides are lower-cased first; the unsigned
// char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(ModulePath, IsTheProgramsOwnDirectory) {
    const std::string dir = plugin::module_directory();
    ASSERT_FALSE(dir.empty());
    // No trailing backslash, so callers join names with dir + "\\name".
    EXPECT_NE(dir.back(), '\\');
    // The test program itself must be found in that directory as a file, not a folder.
    const DWORD attrs = GetFileAttributesA((dir + "\\r5win_platform_tests.exe").c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << dir;
    EXPECT_EQ(attrs & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(plugin::certificate_path(), dir + "\\https_ssl.dat");

    // wine_dos_path gives an empty string outside Wine, and then there is nothing to compare with.
    const std::string expected = wintest::wine_dos_path(R5_TEST_BINARY_DIR);
    if (!expected.empty()) {
        EXPECT_EQ(lower(dir), lower(expected));
    }
}

std::string hex_address(const std::vector<uint8_t> &a) {
    std::string out;
    char pair[4];
    for (uint8_t b : a) {
        std::snprintf(pair, sizeof pair, "%02x:", b);
        out += pair;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Addresses of the host's Ethernet interfaces (type 1) other than all-zero
// ones, read through Wine's view of /sys/class/net.
std::set<std::string> host_ethernet_addresses(const std::string &net_dir) {
    std::set<std::string> out;
    WIN32_FIND_DATAA e;
    HANDLE find = FindFirstFileA((net_dir + "\\*").c_str(), &e);
    if (find == INVALID_HANDLE_VALUE)
        return out;
    do {
        const std::string name = e.cFileName;
        if (name == "." || name == "..")
            continue;
        std::ifstream type_in(net_dir + "\\" + name + "\\type");
        std::ifstream addr_in(net_dir + "\\" + name + "\\address");
        unsigned type = 0;
        std::string address;
        // An entry counts only if both files can be read; entries without them are skipped.
        if ((type_in >> type) && (addr_in >> address) && type == 1 && address != "00:00:00:00:00:00")
            out.insert(address);
    } while (FindNextFileA(find, &e));
    FindClose(find);
    return out;
}

TEST(AdapterList, EthernetAdaptersAreTheHostsAndTheFingerprintIsOneOfThem) {
    const std::vector<plugin::network_adapter> adapters = plugin::system_adapters();
    std::set<std::string> ethernet;
    for (const plugin::network_adapter &a : adapters) {
        EXPECT_FALSE(a.name.empty());
        EXPECT_TRUE(a.has_device);
        // An adapter address has at most 8 bytes, and an Ethernet one exactly 6.
        EXPECT_LE(a.address.size(), 8u);
        if (a.type == plugin::adapter_type_ethernet) {
            EXPECT_EQ(a.address.size(), 6u) << a.name;
            ethernet.insert(hex_address(a.address));
        } else {
            // Every adapter that is not Ethernet must report a type above
            // windows_adapter_type_base.
            EXPECT_GT(a.type, plugin::windows_adapter_type_base) << a.name;
        }
    }
    const std::string fingerprint = plugin::adapter_fingerprint();
    // The fingerprint is 40 upper-case hex digits.
    ASSERT_EQ(fingerprint.size(), 40u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos) << fingerprint;

    const std::string net_dir = wintest::wine_dos_path("/sys/class/net");
    if (net_dir.empty())
        GTEST_SKIP() << "not under Wine: no host list to compare with";
    const std::set<std::string> host = host_ethernet_addresses(net_dir);
    EXPECT_EQ(ethernet, host);
    std::set<std::string> fingerprints;
    for (const plugin::network_adapter &a : adapters) {
        if (a.type == plugin::adapter_type_ethernet)
            fingerprints.insert(plugin::fingerprint_of(a.address));
    }
    // With no host Ethernet interface, the fingerprint is that of 32 zero bytes; otherwise it must
    // match the fingerprint of one of the Ethernet adapters.
    if (host.empty())
        EXPECT_EQ(fingerprint, plugin::fingerprint_of(std::vector<uint8_t>(32, 0)));
    else
        EXPECT_EQ(fingerprints.count(fingerprint), 1u);
}

}  // namespace
}  // namespace r5::test
