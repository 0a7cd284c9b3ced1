// Listing and connecting the sockets of the virtual device bus.
#include "platform/vdev_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/path_text.h"

namespace r5::platform::vdev {

namespace {

const char default_bus_dir[] = "/tmp/r5-vdev";

bool is_socket_at(int dir_fd, const char *name)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISSOCK(st.st_mode);
}

// Fills addr with path; false when it does not fit sun_path.
bool fill_address(const std::string &path, sockaddr_un *addr)
{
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
int connect_to(int fd, const sockaddr_un &addr)
{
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

}  // namespace

std::string bus_dir()
{
    const char *dir = std::getenv("R5_VDEV_DIR");
    if (dir == nullptr || dir[0] == '\0')
        return default_bus_dir;
    return dir;
}

bool is_bus_name(const std::string &name)
{
    if (name.empty() || name.size() > path_text_max || name == "." || name == "..")
        return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '/' || (c >= 'A' && c <= 'Z'))
            return false;
    }
    return true;
}

std::vector<std::string> list_interfaces()
{
    std::vector<std::string> names;
    const std::string dir = bus_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    const int dir_fd = dirfd(d);
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (is_bus_name(name) && is_socket_at(dir_fd, e->d_name))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int connect_interface(const std::string &name, int *error)
{
    if (!is_bus_name(name)) {
        *error = EINVAL;
        return -1;
    }
    const std::string path = bus_dir() + "/" + name;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }

    sockaddr_un addr;
    int rc;
    if (fill_address(path, &addr)) {
        rc = connect_to(fd, addr);
    } else {
        // A bus directory too deep for sun_path: reach the socket through a
        // descriptor of it, whose /proc name is short.
        const int node = open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
        if (node < 0) {
            rc = errno;
        } else {
            char alias[64];
            std::snprintf(alias, sizeof alias, "/proc/self/fd/%d", node);
            rc = fill_address(alias, &addr) ? connect_to(fd, addr) : ENAMETOOLONG;
            close(node);
        }
    }
    if (rc != 0) {
        close(fd);
        *error = rc;
        return -1;
    }
    return fd;
}

}  // namespace r5::platform::vdev
