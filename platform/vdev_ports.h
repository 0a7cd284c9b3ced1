// HID and SCSI ports over one connection of the virtual device bus, and the
// capability query of a HID interface. Used by the bus back end.
#pragma once

#include <memory>

#include "platform/hid_port.h"
#include "platform/scsi_port.h"
#include "platform/vdev_conn.h"

namespace r5::platform::vdev {

// Time allowed to a device for its capabilities answer.
constexpr uint32_t caps_timeout_ms = 2000;

std::unique_ptr<hid_port> make_hid_port(std::unique_ptr<connection> conn);
std::unique_ptr<scsi_port> make_scsi_port(std::unique_ptr<connection> conn);

// Asks the interface on conn for its report lengths: false when it gives no
// valid answer.
bool query_caps(connection &conn, hid_report_lengths *out);

}  // namespace r5::platform::vdev
