// The in-process scripted disk.
#include "inproc_disk.h"

#include <algorithm>
#include <cstring>

namespace r5::test {

inproc_disk::inproc_disk(std::shared_ptr<platform::inproc_backend> backend, const std::string &name,
                         script answer)
    : backend_(std::move(backend)), name_(name), answer_(std::move(answer)) {
    platform::inproc_disk_interface iface;
    iface.connect = [this] {
        // Each call of connect makes its own flag, so a scripted drop ends only that connection.
        // Once the flag is set, every later request on that connection returns a default result
        // without being recorded or shown to the script.
        auto dropped = std::make_shared<bool>(false);
        return [this, dropped](const uint8_t *cdb, size_t cdb_len, platform::scsi_direction dir,
                               uint8_t *data, size_t len, uint32_t) {
            platform::scsi_result res;
            if (*dropped)
                return res;
            scsi_request req;
            req.cdb.assign(cdb, cdb + cdb_len);
            req.data_in = dir == platform::scsi_direction::in;
            // Capacity is the caller's buffer length for data-in transfers and 0 otherwise. Only
            // data-out transfers with a non-zero length copy their bytes into data_out.
            req.capacity = req.data_in ? static_cast<uint32_t>(len) : 0;
            if (!req.data_in && len > 0)
                req.data_out.assign(data, data + len);
            {
                // The request is recorded before the script runs, so requests() also lists the
                // request whose answer drops the connection.
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(req);
            }
            const scsi_answer a = answer_(req);
            if (a.drop_connection) {
                *dropped = true;
                return res;
            }
            res.io = platform::io_result::ok;
            res.scsi_status = a.status;
            if (req.data_in) {
                // A data-in transfer moves the smaller of the buffer and the scripted bytes. For
                // example, a 256-byte buffer and a 5-byte answer copy 5 bytes. A data-out transfer
                // always reports its whole length as moved.
                res.moved = std::min(len, a.data_in.size());
                if (res.moved > 0)
                    std::memcpy(data, a.data_in.data(), res.moved);
            } else {
                res.moved = len;
            }
            return res;
        };
    };
    backend_->add_disk(name_, std::move(iface));
}

// Removes the interface from the back end under the same name it was added with.
inproc_disk::~inproc_disk() { backend_->remove(name_); }

std::vector<scsi_request> inproc_disk::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void inproc_disk::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.clear();
}

}  // namespace r5::test
