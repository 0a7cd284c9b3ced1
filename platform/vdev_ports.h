// HID and SCSI ports on the virtual device bus. Names are the file names of
// the interface sockets (see vdev_bus.h).
#pragma once

#include <memory>
#include <string>

#include "platform/hid_port.h"
#include "platform/scsi_port.h"

namespace r5::platform::vdev {

// Time allowed to a device for its capabilities answer.
constexpr uint32_t caps_timeout_ms = 2000;

struct hid_caps {
    uint16_t output_len = 0;
    uint16_t input_len = 0;
    uint16_t feature_len = 0;
};

std::unique_ptr<hid_port> open_hid(const std::string &name, int *error);
std::unique_ptr<scsi_port> open_scsi(const std::string &name, int *error);

// Asks the interface for its report lengths: -1 when it cannot be
// connected, -2 when it gives no valid answer, else 0.
int query_caps(const std::string &name, hid_caps *caps);

}  // namespace r5::platform::vdev
