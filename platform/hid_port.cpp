// HID discovery and opening: the virtual bus and hidraw devices together.
//
// Bus interfaces are listed first (sorted by name), then hidraw devices. A
// bus path is a bare socket name; a hidraw path ends in "#/dev/hidrawN", and
// since a socket name never contains '/', the two cannot be confused.
#include "platform/hid_port.h"

#include <cerrno>

#include "platform/hidraw_port.h"
#include "platform/path_text.h"
#include "platform/vdev_bus.h"
#include "platform/vdev_ports.h"

namespace r5::platform {

namespace {

bool is_bus_hid_name(const std::string &name)
{
    return name.find("hid") != std::string::npos;
}

// A hidraw path as hidraw::enumerate() shapes it.
bool is_hidraw_path(const std::string &path)
{
    const std::string node = path_node(path);
    return path.compare(0, 4, "hid#") == 0 && node.compare(0, 11, "/dev/hidraw") == 0 &&
           node.size() > 11 && node.find_first_not_of("0123456789", 11) == std::string::npos;
}

}  // namespace

std::vector<std::string> enumerate_hid(const std::vector<std::string> &patterns, size_t max_paths)
{
    std::vector<std::string> paths;
    for (const std::string &name : vdev::list_interfaces()) {
        if (paths.size() >= max_paths)
            return paths;
        if (is_bus_hid_name(name) && contains_any(name, patterns))
            paths.push_back(name);
    }
    for (const std::string &path : hidraw::enumerate()) {
        if (paths.size() >= max_paths)
            return paths;
        if (contains_any(path, patterns))
            paths.push_back(path);
    }
    return paths;
}

std::unique_ptr<hid_port> open_hid(const std::string &path, int *error)
{
    int err = 0;
    std::unique_ptr<hid_port> port;
    if (vdev::is_bus_name(path))
        port = vdev::open_hid(path, &err);
    else if (is_hidraw_path(path))
        port = hidraw::open(path_node(path), &err);
    else
        err = EINVAL;
    if (!port && error != nullptr)
        *error = err != 0 ? err : EIO;
    return port;
}

int hid_output_report_length(const std::string &path)
{
    if (vdev::is_bus_name(path)) {
        vdev::hid_caps caps;
        const int rc = vdev::query_caps(path, &caps);
        return rc != 0 ? rc : caps.output_len;
    }
    if (is_hidraw_path(path))
        return hidraw::output_report_length(path_node(path));
    return -1;
}

int hid_report_lengths_of(const std::string &path, hid_report_lengths *out)
{
    if (vdev::is_bus_name(path)) {
        vdev::hid_caps caps;
        const int rc = vdev::query_caps(path, &caps);
        if (rc != 0)
            return rc;
        out->input = caps.input_len;
        out->output = caps.output_len;
        out->feature = caps.feature_len;
        out->numbered = false;
        return 0;
    }
    if (is_hidraw_path(path))
        return hidraw::report_lengths(path_node(path), out);
    return -1;
}

}  // namespace r5::platform
