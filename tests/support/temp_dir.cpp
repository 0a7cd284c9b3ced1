// temp_dir on Linux: mkdtemp under /tmp (short paths, as socket names need).
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace r5::test {

temp_dir::temp_dir(const std::string &prefix) {
    // mkdtemp replaces the trailing six X characters in place, so the template is copied into a
    // writable, NUL-terminated buffer.
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = buf.data();
}

temp_dir::~temp_dir() { remove_tree(path_); }

std::string temp_dir::file(const std::string &name) const { return path_ + "/" + name; }

void remove_tree(const std::string &path) {
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing, so the destructor cannot
    // throw; the error is ignored.
    std::filesystem::remove_all(path, ec);
}

}  // namespace r5::test
