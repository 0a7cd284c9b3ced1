// Disk frame and raw block requests over the platform's SCSI pass-through.
#include "iosvr/disk_ops.h"

#include <cstring>
#include <vector>

#include "device/rpc_message.h"

namespace r5::iosvr {

namespace {

constexpr uint8_t frame_marker = 0x12;
// A five-byte command becomes marker, 0x00, 0x05, then the five bytes.
constexpr size_t frame_head = 3;  // marker, payload length big-endian
constexpr uint8_t send_block[cdb_len] = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
// The two fixed blocks differ only in byte 1.
constexpr uint8_t receive_block[cdb_len] = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};

// Success needs both a good transport and a zero SCSI status; either failure gives
// result_io_failed.
bool run_ok(const platform::scsi_result &r) { return r.io == platform::io_result::ok && r.scsi_status == 0; }

void make_block(uint8_t cdb[cdb_len], uint8_t opcode, const uint8_t block1_8[8]) {
    // Bytes 9-11 stay zero.
    std::memset(cdb, 0, cdb_len);
    cdb[0] = opcode;
    std::memcpy(cdb + 1, block1_8, 8);
}

}  // namespace

uint32_t disk_send(platform::scsi_port &port, const uint8_t *command, size_t n) {
    // A null command is accepted only with an empty payload.
    if (n > rpc::command_max || (command == nullptr && n != 0))
        return rpc::result_bad_request;
    std::vector<uint8_t> frame(frame_head + n);
    frame[0] = frame_marker;
    frame[1] = static_cast<uint8_t>(n >> 8);
    frame[2] = static_cast<uint8_t>(n);
    if (n != 0)
        std::memcpy(frame.data() + frame_head, command, n);
    platform::scsi_result r = port.run(send_block, cdb_len, platform::scsi_direction::out, frame.data(),
                                       frame.size(), disk_timeout_ms);
    return run_ok(r) ? rpc::result_ok : rpc::result_io_failed;
}

uint32_t disk_receive(platform::scsi_port &port, uint8_t *out, size_t cap, size_t *got) {
    *got = 0;
    if (cap > rpc::command_max)
        return rpc::result_bad_request;
    // The buffer is zeroed, so when nothing is moved the marker byte reads 0 and fails the marker
    // check.
    std::vector<uint8_t> frame(frame_head + cap, 0);
    platform::scsi_result r = port.run(receive_block, cdb_len, platform::scsi_direction::in, frame.data(),
                                       frame.size(), disk_timeout_ms);
    if (!run_ok(r))
        return rpc::result_io_failed;
    // moved is clamped to the buffer, so a device that reports more than the buffer holds cannot
    // take the later checks past frame.
    size_t moved = r.moved < frame.size() ? r.moved : frame.size();
    if (frame[0] != frame_marker)
        return rpc::result_frame_marker;
    // At least two payload bytes must arrive: a transfer of 3 or 4 bytes counts as short even when
    // its length field is small.
    if (moved <= frame_head + 1)
        return rpc::result_frame_short;
    size_t payload = static_cast<size_t>(frame[1]) << 8 | frame[2];
    // The declared length must fit in what arrived: with 10 bytes moved, the payload can be at
    // most 7.
    if (payload > moved - frame_head)
        return rpc::result_frame_overrun;
    // Because moved is at most frame_head + cap, payload is at most cap, so out needs room for
    // only cap bytes.
    std::memcpy(out, frame.data() + frame_head, payload);
    *got = payload;
    return rpc::result_ok;
}

uint32_t raw_send(platform::scsi_port &port, uint8_t opcode, const uint8_t block1_8[8], const uint8_t *data,
                  size_t n) {
    // The null rule and the limit match disk_send, but with raw_max.
    if (n > rpc::raw_max || (data == nullptr && n != 0))
        return rpc::result_bad_request;
    uint8_t cdb[cdb_len];
    make_block(cdb, opcode, block1_8);
    // The data is copied into an area of exactly n bytes, so the transfer length equals n.
    std::vector<uint8_t> area(n);
    if (n != 0)
        std::memcpy(area.data(), data, n);
    platform::scsi_result r =
        port.run(cdb, cdb_len, platform::scsi_direction::out, area.data(), area.size(), disk_timeout_ms);
    return run_ok(r) ? rpc::result_ok : rpc::result_io_failed;
}

uint32_t raw_receive(platform::scsi_port &port, uint8_t opcode, const uint8_t block1_8[8], uint8_t *out,
                     size_t cap, size_t *got) {
    *got = 0;
    if (cap > rpc::raw_max)
        return rpc::result_bad_request;
    uint8_t cdb[cdb_len];
    make_block(cdb, opcode, block1_8);
    std::vector<uint8_t> area(cap, 0);
    platform::scsi_result r =
        port.run(cdb, cdb_len, platform::scsi_direction::in, area.data(), area.size(), disk_timeout_ms);
    if (!run_ok(r))
        return rpc::result_io_failed;
    // A short transfer is not an error: with cap 512 and 64 bytes moved, *got is 64 and only those
    // bytes are copied.
    size_t moved = r.moved < cap ? r.moved : cap;
    if (moved != 0)
        std::memcpy(out, area.data(), moved);
    *got = moved;
    return rpc::result_ok;
}

}  // namespace r5::iosvr
