// The service's table of open devices. Handles are small positive integers
// handed out in increasing order, so a closed handle is not given again
// until the counter wraps; an unknown or closed handle finds nothing.
//
// The table holds at most max_open devices. A client that dies without
// closing its handle leaves it open; when the table is full the device that
// has been idle longest is closed to make room, so such leftovers can never
// lock the service out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/scsi_port.h"

namespace r5::iosvr {

constexpr size_t default_max_open = 64;

class device_table {
public:
    explicit device_table(size_t max_open = default_max_open);

    // Opens path, which must be one of the disk interfaces the platform lists
    // now. Returns a result code (device/rpc_message.h); *handle on success.
    uint32_t open(const std::string &path, uint32_t *handle);
    uint32_t close(uint32_t handle);
    // The open device of handle, or null. Marks it as used.
    platform::scsi_port *find(uint32_t handle);

    size_t size() const { return open_.size(); }

private:
    struct entry {
        std::string path;
        std::unique_ptr<platform::scsi_port> port;
        uint64_t last_use = 0;
    };

    uint32_t next_handle();
    void evict_idlest();

    size_t max_open_;
    uint32_t counter_ = 0;
    uint64_t clock_ = 0;
    std::map<uint32_t, entry> open_;
};

// True when path is exactly one of the disk interfaces listed now.
bool is_listed_disk(const std::string &path);

}  // namespace r5::iosvr
