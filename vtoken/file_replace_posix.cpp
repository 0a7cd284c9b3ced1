// Atomic file replacement on POSIX: write, fsync, rename, then fsync the
// directory so that the rename itself is durable.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.h"

namespace r5::vtoken {

namespace {

bool fsync_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const platform::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

}  // namespace

bool replace_file(const std::string &path, const std::string &text) {
    std::string tmp = path + ".new";
    platform::unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd.get(), text.data() + off, text.size() - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fd.reset();
            unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(w);
    }
    if (fsync(fd.get()) != 0) {
        fd.reset();
        unlink(tmp.c_str());
        return false;
    }
    // Closing after fsync(): the data is on disk, and a failing close()
    // would tell nothing more.
    fd.reset();
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    fsync_dir(path);
    return true;
}

}  // namespace r5::vtoken
