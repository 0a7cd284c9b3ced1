// The static site's file-system calls on Linux: realpath(3), stat(2), and
// open(2) with O_NOFOLLOW | O_NONBLOCK for the read.
#include "plugin/static_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace r5::plugin::static_fs {

bool resolve(const std::string &path, std::string &out) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
        return false;
    out = buf;
    return true;
}

kind kind_of(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return kind::missing;
    if (S_ISDIR(st.st_mode))
        return kind::directory;
    return S_ISREG(st.st_mode) ? kind::regular : kind::other;
}

bool identity_of(const std::string &path, identity &out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.file = static_cast<uint64_t>(st.st_ino);
    return true;
}

read_result read_file(const std::string &path, size_t max, std::string &body, identity &id) {
    // O_NONBLOCK: a name swapped for a FIFO must not hold the listener up.
    const platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return read_result::not_regular;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return read_result::not_regular;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.file = static_cast<uint64_t>(st.st_ino);
    if (static_cast<unsigned long long>(st.st_size) > max)
        return read_result::too_large;
    body.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = ::pread(fd.get(), &body[got], body.size() - got, static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    body.resize(got);  // a file that shrank meanwhile
    return read_result::ok;
}

}  // namespace r5::plugin::static_fs
