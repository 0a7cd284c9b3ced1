// The disk frame of disk-class replies (marker 0x12, big-endian payload
// length, payload), parsed in two places: device_winscsi::receive, reached
// through a scripted in-process disk interface, and the I/O service's
// disk_receive, reached through an in-process pass-through port.
//
// Input: mode (1), SCSI status (1), caller capacity (2), then the data-in
// bytes the device returns.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/device_winscsi.h"
#include "device/rpc_message.h"
#include "fuzz_input.h"
#include "iosvr/disk_ops.h"
#include "planned_disk.h"

namespace {

// A pass-through port in process: hands out the planned data, cut to the
// data-in area as a device would.
struct planned_port : r5::platform::scsi_port {
    uint8_t status = 0;
    std::vector<uint8_t> reply;

    r5::platform::scsi_result run(const uint8_t *cdb, size_t, r5::platform::scsi_direction dir, uint8_t *data,
                                  size_t len, uint32_t) override {
        r5::platform::scsi_result r;
        r.io = r5::platform::io_result::ok;
        r.scsi_status = status;
        if (dir == r5::platform::scsi_direction::in && r5::fuzz::is_reply_block(cdb)) {
            size_t n = std::min(len, reply.size());
            if (n > 0)
                std::memcpy(data, reply.data(), n);
            r.moved = n;
        }
        return r;
    }
    void disable_media_change() override {}
};

void through_device(size_t capacity, size_t planned) {
    r5::fuzz::planned_disk_start();
    r5::device_winscsi dev(r5::fuzz::planned_disk_path());
    R5_FUZZ_CHECK(dev.open() == 0);
    std::vector<uint8_t> out(capacity);
    size_t len = capacity;
    int rc = dev.receive(capacity > 0 ? out.data() : nullptr, &len);
    r5::fuzz::trace("device: result %d, length %zu", rc, len);
    if (rc == r5::scsi_rx_ok) {
        R5_FUZZ_CHECK(len <= capacity);
        R5_FUZZ_CHECK(len + r5::scsi_frame_header <= planned);
    }
}

void through_service(size_t capacity, uint8_t status, const std::vector<uint8_t> &reply) {
    planned_port port;
    port.status = status;
    port.reply = reply;
    std::vector<uint8_t> out(capacity);
    size_t got = 0;
    uint32_t rc = r5::iosvr::disk_receive(port, out.data(), capacity, &got);
    r5::fuzz::trace("service: result %u, length %zu", rc, got);
    if (rc == r5::rpc::result_ok)
        R5_FUZZ_CHECK(got <= capacity);
    else
        R5_FUZZ_CHECK(got == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    r5::fuzz::input in(data, size);
    uint8_t mode = in.u8();
    uint8_t status = in.u8() & 3;  // mostly GOOD, sometimes not
    size_t capacity = in.u16() % (r5::rpc::command_max + 8);
    uint8_t scsi_status = status == 3 ? 2 : 0;
    std::vector<uint8_t> reply = in.rest();
    if (mode & 1) {
        r5::fuzz::planned_disk_set(scsi_status, reply);
        through_device(capacity, reply.size());
    } else {
        through_service(capacity, scsi_status, reply);
    }
    return 0;
}
