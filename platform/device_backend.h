// The seam between the device layer and whatever presents token interfaces:
// a device back end lists HID and disk interfaces by path, opens them as
// hid_port and scsi_port, tells a HID interface's report lengths, and may
// carry exchanges with the I/O service.
//
// The registry (backend_registry.h) holds the back ends a process consults,
// in order; the free functions of hid_port.h and scsi_port.h go through it.
// Nothing above this layer names a back end.
//
// Errors are errno values. ENOENT from an open or a capability query means
// "not one of mine" and lets the registry ask the next back end; any other
// value is the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid_port.h"
#include "platform/scsi_port.h"

namespace r5::platform {

// How long an exchange with the I/O service waits for a busy service, and
// for the reply of one request.
constexpr uint32_t service_busy_wait_ms = 30000;
constexpr uint32_t service_reply_wait_ms = 30000;

// Outcome of one exchange with the I/O service.
enum class service_call_result {
    ok,
    absent,  // no service there (no socket, connection refused, or refused as untrusted)
    busy,    // the service stayed busy for its wait limit
    failed,  // send or receive failed, timed out, or the reply had the wrong size
};

class device_backend {
public:
    virtual ~device_backend() = default;

    // Short name for diagnostics ("vdev", "hidraw", "sg", "in-process", ...).
    virtual const char *name() const = 0;

    // Paths of the HID / disk interfaces present now, as discovery reports
    // them (lower-case texts that fit a 256-byte buffer). The registry
    // filters them by the device filter.
    virtual std::vector<std::string> hid_paths() { return {}; }
    virtual std::vector<std::string> disk_paths() { return {}; }

    // Opens one of the interfaces listed above; null with *error set.
    virtual std::unique_ptr<hid_port> open_hid(const std::string &path, int *error);
    virtual std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error);

    // Report lengths of a HID interface: 0, ENOENT when the path is not one
    // of this back end's, EIO when the interface gives no valid answer, or
    // another errno when it cannot be reached.
    virtual int hid_capabilities(const std::string &path, hid_report_lengths *out);

    // One exchange with the I/O service (request in msg, replaced by the
    // reply); nothing when this back end does not carry the service.
    virtual std::optional<service_call_result> call_io_service(uint8_t *msg, size_t size);
};

}  // namespace r5::platform
