// The program's directory on Windows, from GetModuleFileNameA.
#include "plugin/module_path.h"

#include <windows.h>

#include <vector>

namespace r5::plugin {

namespace {

// The longest module path asked for: the system's own limit for paths.
constexpr DWORD module_path_max = 32768;

}  // namespace

std::string module_directory() {
    std::vector<char> buf(1024);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::string();
        if (n < buf.size()) {
            const std::string path(buf.data(), n);
            const size_t cut = path.rfind('\\');
            return cut == std::string::npos ? std::string() : path.substr(0, cut);
        }
        // Cut short: ask again with more room.
        if (buf.size() >= module_path_max)
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

}  // namespace r5::plugin
