// temp_dir on Windows: a new directory under GetTempPathA's directory,
// named after the prefix, the process and a counter.
#include "temp_dir.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace r5::test {

temp_dir::temp_dir(const std::string &prefix) {
    // Shared by every temp_dir in the process, so two objects made in one process try different
    // names.
    static std::atomic<unsigned> counter{0};
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    // A result above MAX_PATH is the size the buffer would need, so base was too small; zero is a
    // failure.
    if (n == 0 || n > MAX_PATH)
        throw std::runtime_error("GetTempPathA failed");
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id keeps names from separate test processes apart.
        const std::string candidate = std::string(base, n) + prefix + "." +
                                      std::to_string(GetCurrentProcessId()) + "." +
                                      std::to_string(counter.fetch_add(1));
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        // Only a name clash is retried, with the next counter value, for up to 100 tries; any
        // other failure goes straight to the throw.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("cannot make a temporary directory");
}

temp_dir::~temp_dir() { remove_tree(path_); }

std::string temp_dir::file(const std::string &name) const { return path_ + "/" + name; }

void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace r5::test
