// The planned disk interface, played by the scripted in-process device of the
// tests.
#include "planned_disk.h"

#include <algorithm>
#include <mutex>

#include "fuzz_input.h"
#include "scripted_device.h"

namespace r5::fuzz {

namespace {

using test::msg_bytes;

struct plan_state {
    std::mutex mutex;
    uint8_t status = 0;
    std::vector<uint8_t> reply;
};

plan_state &plan() {
    static plan_state p;
    return p;
}

// Answers one bus message: an empty list for an empty or unrecognised message, a zeroed caps
// answer for a caps query, and for a SCSI message one reply that carries the planned status.
std::vector<msg_bytes> answer(const msg_bytes &m) {
    if (m.empty())
        return {};
    if (m[0] == test::bus_get_caps)
        return {test::caps_answer(0, 0, 0)};
    // Type, CDB (16), CDB length, direction, data-in capacity (4, little-endian).
    if (m[0] != test::bus_scsi || m.size() < 23)
        return {};
    // The lock makes each answer read a status and reply that belong to the same planned_disk_set
    // call.
    std::lock_guard<std::mutex> hold(plan().mutex);
    msg_bytes out{test::bus_scsi_reply, plan().status};
    // Byte 0 is the type, 1-16 the CDB, 17 its length, 18 the direction and 19-22 the capacity, so
    // the 23-byte minimum keeps every read in range; data is added only for direction 1 under the
    // reply block.
    if (m[18] == 1 && is_reply_block(&m[1])) {
        const uint32_t capacity =
            uint32_t{m[19]} | uint32_t{m[20]} << 8 | uint32_t{m[21]} << 16 | uint32_t{m[22]} << 24;
        // Planned bytes are cut to the capacity: capacity 4 with 10 planned bytes sends 4, and
        // capacity 0 sends none.
        const size_t n = std::min<size_t>(capacity, plan().reply.size());
        out.insert(out.end(), plan().reply.data(), plan().reply.data() + n);
    }
    return {out};
}

}  // namespace

const char *planned_disk_path() { return "usbstor#disk&ven_fuzz&prod_r5&rev_1.00#f1"; }

void planned_disk_start() {
    // The static registers the device once per process, so later calls do nothing.
    static test::scripted_device dev(devices(), planned_disk_path(), answer);
    // The comma expression runs set_recording once, while the static is being initialised.
    static const bool quiet = (dev.set_recording(false), true);  // the record would grow without end
    (void)quiet;
}

void planned_disk_set(uint8_t scsi_status, const std::vector<uint8_t> &reply) {
    std::lock_guard<std::mutex> hold(plan().mutex);
    plan().status = scsi_status;
    plan().reply = reply;
}

bool is_reply_block(const uint8_t *cdb) { return cdb[0] == 0xFE && cdb[1] == 0x02; }

}  // namespace r5::fuzz
