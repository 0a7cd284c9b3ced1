// Disk discovery and opening: the virtual bus and SCSI disks together.
//
// Bus interfaces are listed first (sorted by name), then the disks of the
// machine. A bus path is a bare socket name; a disk path ends in
// "#/dev/sdX", and since a socket name never contains '/', the two cannot be
// confused.
#include "platform/scsi_port.h"

#include <cerrno>

#include "platform/path_text.h"
#include "platform/sg_disk.h"
#include "platform/vdev_bus.h"
#include "platform/vdev_ports.h"

namespace r5::platform {

namespace {

// A disk path as sg_disk::enumerate() shapes it.
bool is_disk_path(const std::string &path)
{
    const std::string node = path_node(path);
    return path.compare(0, 8, "usbstor#") == 0 && node.compare(0, 7, "/dev/sd") == 0 &&
           node.size() > 7 && node.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 7) == std::string::npos;
}

}  // namespace

std::vector<std::string> enumerate_disks(const std::string &match_text, size_t max_paths)
{
    std::vector<std::string> paths;
    if (match_text.empty())
        return paths;
    for (const std::string &name : vdev::list_interfaces()) {
        if (paths.size() >= max_paths)
            return paths;
        if (name.find("hid") == std::string::npos && name.find(match_text) != std::string::npos)
            paths.push_back(name);
    }
    for (const std::string &path : sg_disk::enumerate()) {
        if (paths.size() >= max_paths)
            return paths;
        if (path.find(match_text) != std::string::npos)
            paths.push_back(path);
    }
    return paths;
}

std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error)
{
    int err = 0;
    std::unique_ptr<scsi_port> port;
    if (vdev::is_bus_name(path))
        port = vdev::open_scsi(path, &err);
    else if (is_disk_path(path))
        port = sg_disk::open(path_node(path), &err);
    else
        err = EINVAL;
    if (!port && error != nullptr)
        *error = err != 0 ? err : EIO;
    return port;
}

}  // namespace r5::platform
