// Quibex_R5.dll's export table, read from the loaded image: the functions
// of api/quibex_api.map (the Linux library's list), under their plain
// names, every one exported by name and defined in the DLL itself, and
// nothing else.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "dll_support.h"

namespace r5::test {
namespace {

std::set<std::string> expected_names() {
    std::set<std::string> names;
    std::istringstream list(R5_EXPORT_NAMES);
    std::string name;
    while (std::getline(list, name, ','))
        names.insert(name);
    return names;
}

TEST(DllExports, ExactlyTheApiFunctionsUnderPlainNames) {
    HMODULE dll = wintest::quibex_dll();
    ASSERT_NE(dll, nullptr) << wintest::quibex_dll_path();
    const auto *base = reinterpret_cast<const uint8_t *>(dll);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_NE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);

    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    EXPECT_STREQ(reinterpret_cast<const char *>(base + exports->Name), "Quibex_R5.dll");
    // Every function has a name: nothing is exported by ordinal alone.
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames);

    const auto *name_rvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    const auto *ordinals = reinterpret_cast<const WORD *>(base + exports->AddressOfNameOrdinals);
    const auto *functions = reinterpret_cast<const DWORD *>(base + exports->AddressOfFunctions);
    std::set<std::string> names;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const std::string name = reinterpret_cast<const char *>(base + name_rvas[i]);
        names.insert(name);
        ASSERT_LT(ordinals[i], exports->NumberOfFunctions) << name;
        const DWORD rva = functions[ordinals[i]];
        // Code of this DLL, not a forwarder (whose "address" lies inside
        // the export directory).
        EXPECT_FALSE(rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) << name;
        EXPECT_EQ(reinterpret_cast<const void *>(base + rva),
                  reinterpret_cast<const void *>(GetProcAddress(dll, name.c_str())))
            << name;
    }
    const std::set<std::string> expected = expected_names();
    EXPECT_EQ(expected.size(), 31u);
    EXPECT_EQ(names, expected);
    // The decorated __stdcall form is not exported as well.
    EXPECT_EQ(GetProcAddress(dll, "_QuibexGetVersion@4"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "QuibexGetVersion@4"), nullptr);
}

}  // namespace
}  // namespace r5::test
