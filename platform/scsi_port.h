// SCSI pass-through for the device layer: enumerate disk interfaces, open
// one, and run one command block with a data area in either direction.
//
// As for HID (hid_port.h), the functions below go through the back ends in
// effect, in order: enumeration lists every back end's disk interfaces (a
// path once), and an open goes to the back end that knows the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_port.h"  // io_result

namespace r5::platform {

enum class scsi_direction { out, in };

// Largest data area of one command; a longer one is refused unsent.
constexpr size_t scsi_data_max = 65536;

struct scsi_result {
    io_result io = io_result::failed;
    uint8_t scsi_status = 0;  // 0 = GOOD
    size_t moved = 0;         // data bytes actually transferred
};

class scsi_port {
public:
    virtual ~scsi_port() = default;

    // Runs one command block (cdb_len <= 16). For scsi_direction::out, len
    // bytes of data are sent; for ::in, up to len bytes are received into data.
    virtual scsi_result run(const uint8_t *cdb, size_t cdb_len, scsi_direction dir, uint8_t *data, size_t len,
                            uint32_t timeout_ms) = 0;

    // Asks the device not to report media changes. Best effort.
    virtual void disable_media_change() = 0;
};

// Lower-cased paths of present disk interfaces whose path contains match_text
// (an empty text matches nothing). At most max_paths.
std::vector<std::string> enumerate_disks(const std::string &match_text, size_t max_paths);

std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error = nullptr);

}  // namespace r5::platform
