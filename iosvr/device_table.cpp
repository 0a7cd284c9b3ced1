// Handle table of the devices the service holds open.
#include "iosvr/device_table.h"

#include <vector>

#include "device/rpc_message.h"

namespace r5::iosvr {

namespace {
constexpr size_t listing_max = 32;
}

bool is_listed_disk(const std::string &path) {
    if (path.empty())
        return false;
    // The path itself is the match text: every listed path containing it is
    // a candidate, and only an exact match counts.
    for (const std::string &p : platform::enumerate_disks(path, listing_max))
        if (p == path)
            return true;
    return false;
}

// A zero limit becomes one, because with a zero limit open's eviction loop would never end once
// the table is empty.
device_table::device_table(size_t max_open) : max_open_(max_open == 0 ? 1 : max_open) {}

uint32_t device_table::next_handle() {
    for (;;) {
        ++counter_;
        // Zero and closed_handle are never handed out: a counter at closed_handle - 1 steps to
        // closed_handle and is replaced by 1.
        if (counter_ == 0 || counter_ == rpc::closed_handle)
            counter_ = 1;
        // After a wrap, handles that are still open are skipped.
        if (open_.find(counter_) == open_.end())
            return counter_;
    }
}

void device_table::evict_idlest() {
    // Linear scan for the smallest last_use; on a tie the earliest handle in map order is kept.
    auto idlest = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (it->second.last_use < idlest->second.last_use)
            idlest = it;
    if (idlest != open_.end())
        open_.erase(idlest);
}

uint32_t device_table::open(const std::string &path, uint32_t *handle) {
    if (!is_listed_disk(path))
        return rpc::result_no_device;
    int error = 0;
    std::unique_ptr<platform::scsi_port> port = platform::open_scsi(path, &error);
    if (!port)
        return rpc::result_open_failed;
    // The port is opened and checked before any eviction, so a failed open leaves the table
    // unchanged.
    port->disable_media_change();
    // Erasing an entry destroys its port.
    while (open_.size() >= max_open_)
        evict_idlest();
    uint32_t h = next_handle();
    entry &e = open_[h];
    e.path = path;
    e.port = std::move(port);
    // clock_ rises on every open and find, so last_use orders entries by their latest use.
    e.last_use = ++clock_;
    *handle = h;
    return rpc::result_ok;
}

uint32_t device_table::close(uint32_t handle) {
    return open_.erase(handle) == 1 ? rpc::result_ok : rpc::result_bad_handle;
}

platform::scsi_port *device_table::find(uint32_t handle) {
    auto it = open_.find(handle);
    if (it == open_.end())
        return nullptr;
    // This update keeps a busy handle from being evicted.
    it->second.last_use = ++clock_;
    return it->second.port.get();
}

}  // namespace r5::iosvr
