// The program's directory on Linux, from /proc/self/exe.
#include <unistd.h>

#include <vector>

#include "plugin/module_path.h"

namespace r5::plugin {

// The program's directory is taken from the path that /proc/self/exe links to, cut at its last
// '/'.
std::string module_directory() {
    std::vector<char> buf(4096);
    // readlink writes no terminating zero, so the path is built from its returned length n.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return std::string();
    std::string path(buf.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // A program in the root, such as "/prog", gives "/" rather than an empty string.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace r5::plugin
