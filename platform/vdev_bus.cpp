// Listing and connecting the sockets of the virtual device bus, with the
// owner, mode and peer checks.
#include "platform/vdev_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/trust.h"

namespace r5::platform::vdev {

namespace {

// Fills addr with path; false when it does not fit sun_path.
bool fill_address(const std::string &path, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Connects the non-blocking socket fd. A Unix socket connects at once while
// the listener's queue has room and says EAGAIN while it is full; a device
// that stopped accepting must not hold the caller forever.
int connect_to(int fd, const sockaddr_un &addr) {
    const deadline until(connect_timeout_ms);
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EISCONN)  // an interrupted attempt that went through
            return 0;
        if (errno != EAGAIN)
            return errno;
        if (until.remaining_ms() == 0)
            return ETIMEDOUT;
        usleep(2000);
    }
}

// Whether the entry name of the open directory is a socket that may be
// listed; a refused socket is logged.
bool trusted_socket_at(int dir_fd, const std::string &dir, const char *name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    std::string why;
    if (!trusted_node(st, &why)) {
        R5_LOG(1, "socket %s in bus directory %s ignored: %s", name, dir.c_str(), why.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool is_bus_name(const std::string &name) {
    if (name.empty() || name.size() > path_text_max || name == "." || name == "..")
        return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '/' || (c >= 'A' && c <= 'Z'))
            return false;
    }
    return true;
}

unique_fd open_bus_dir(const std::string &dir, int *error) {
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        *error = errno;
        if (errno != ENOENT)
            R5_LOG(1, "bus directory %s cannot be opened: %s", dir.c_str(), std::strerror(errno));
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *error = errno;
        return unique_fd();
    }
    std::string why;
    if (!trusted_node(st, &why)) {
        R5_LOG(1, "bus directory %s refused: %s", dir.c_str(), why.c_str());
        *error = EACCES;
        return unique_fd();
    }
    return fd;
}

std::vector<std::string> list_interfaces(const std::string &dir) {
    std::vector<std::string> names;
    int error = 0;
    unique_fd dir_fd = open_bus_dir(dir, &error);
    if (!dir_fd)
        return names;
    // The listing reads through its own descriptor; dir_fd stays for fstatat.
    unique_fd listing(openat(dir_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *d = listing ? fdopendir(listing.get()) : nullptr;
    if (d == nullptr)
        return names;
    listing.release();  // closedir() closes it
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (is_bus_name(name) && trusted_socket_at(dir_fd.get(), dir, e->d_name))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

unique_fd connect_interface(const std::string &dir, const std::string &name, int *error) {
    if (!is_bus_name(name)) {
        *error = ENOENT;
        return unique_fd();
    }
    unique_fd dir_fd = open_bus_dir(dir, error);
    if (!dir_fd)
        return unique_fd();
    // The socket is reached through a descriptor of its node, checked first:
    // the path cannot be swapped between the check and the connection, and
    // the name's length does not matter (sun_path is short).
    unique_fd node(openat(dir_fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) {
        *error = errno;
        return unique_fd();
    }
    struct stat st;
    if (fstat(node.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        *error = ENOENT;
        return unique_fd();
    }
    std::string why;
    if (!trusted_node(st, &why)) {
        R5_LOG(1, "socket %s in bus directory %s refused: %s", name.c_str(), dir.c_str(), why.c_str());
        *error = EACCES;
        return unique_fd();
    }
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *error = errno;
        return fd;
    }
    char alias[64];
    std::snprintf(alias, sizeof alias, "/proc/self/fd/%d", node.get());
    sockaddr_un addr;
    const int rc = fill_address(alias, &addr) ? connect_to(fd.get(), addr) : ENAMETOOLONG;
    if (rc != 0) {
        R5_LOG(1, "interface %s on bus %s: connection failed: %s", name.c_str(), dir.c_str(),
               std::strerror(rc));
        *error = rc;
        return unique_fd();
    }
    if (!trusted_peer(fd.get(), &why)) {
        R5_LOG(1, "interface %s on bus %s refused: %s", name.c_str(), dir.c_str(), why.c_str());
        *error = EACCES;
        return unique_fd();
    }
    return fd;
}

}  // namespace r5::platform::vdev
