// Listing and opening the interfaces of one bus directory.
#include "platform/vdev_backend.h"

#include <cerrno>

#include "platform/log.h"
#include "platform/vdev_bus.h"
#include "platform/vdev_ports.h"

namespace r5::platform::vdev {

namespace {

// This is the single rule that divides the bus: a name containing "hid" is a HID interface, and
// every other name is a disk interface. hid_paths and disk_paths therefore split one listing with
// no overlap.
bool is_hid_name(const std::string &name) { return name.find("hid") != std::string::npos; }

}  // namespace

std::vector<std::string> bus_backend::hid_paths() {
    std::vector<std::string> out;
    // Each call lists the directory again with all its trust checks, and moves the names out of
    // that temporary list.
    for (std::string &name : list_interfaces(dir_)) {
        if (is_hid_name(name))
            out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> bus_backend::disk_paths() {
    std::vector<std::string> out;
    for (std::string &name : list_interfaces(dir_)) {
        if (!is_hid_name(name))
            out.push_back(std::move(name));
    }
    return out;
}

std::unique_ptr<hid_port> bus_backend::open_hid(const std::string &path, int *error) {
    // A path of the wrong kind is refused with ENOENT before any connection is made.
    if (!is_hid_name(path)) {
        *error = ENOENT;
        return nullptr;
    }
    std::unique_ptr<connection> conn = connection::open(dir_, path, error);
    return conn ? make_hid_port(std::move(conn)) : nullptr;
}

std::unique_ptr<scsi_port> bus_backend::open_scsi(const std::string &path, int *error) {
    if (is_hid_name(path)) {
        *error = ENOENT;
        return nullptr;
    }
    std::unique_ptr<connection> conn = connection::open(dir_, path, error);
    return conn ? make_scsi_port(std::move(conn)) : nullptr;
}

// Opens a connection only to ask for the report lengths; the connection closes when conn leaves
// scope. Returns 0 or an errno value. EIO is used when the connect gave no code or the answer was
// not valid.
int bus_backend::hid_capabilities(const std::string &path, hid_report_lengths *out) {
    if (!is_hid_name(path))
        return ENOENT;
    int error = 0;
    std::unique_ptr<connection> conn = connection::open(dir_, path, &error);
    if (!conn)
        return error != 0 ? error : EIO;
    if (!query_caps(*conn, out)) {
        R5_LOG(1, "interface %s on bus %s gave no valid capabilities answer", path.c_str(), dir_.c_str());
        return EIO;
    }
    return 0;
}

}  // namespace r5::platform::vdev
