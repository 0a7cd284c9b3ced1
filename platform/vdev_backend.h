// The virtual device bus as a device back end: the sockets of one bus
// directory (vdev_bus.h, with its owner, mode and peer checks) listed and
// opened as HID and disk interfaces. A socket whose name contains "hid" is
// a HID interface; any other is a disk interface.
#pragma once

#include <string>

#include "platform/device_backend.h"

namespace r5::platform::vdev {

class bus_backend final : public device_backend {
public:
    explicit bus_backend(std::string dir) : dir_(std::move(dir)) {}

    const char *name() const override { return "vdev"; }
    std::vector<std::string> hid_paths() override;
    std::vector<std::string> disk_paths() override;
    std::unique_ptr<hid_port> open_hid(const std::string &path, int *error) override;
    std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error) override;
    int hid_capabilities(const std::string &path, hid_report_lengths *out) override;

    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace r5::platform::vdev
