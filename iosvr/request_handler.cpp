// Decoding, checking and carrying out the service's requests.
#include "iosvr/request_handler.h"

#include <cstring>
#include <string>

#include "device/rpc_message.h"
#include "iosvr/disk_ops.h"
#include "platform/scsi_port.h"

namespace r5::iosvr {

namespace {

// S and L are the only two message sizes the protocol allows; every reply is built with the same
// size as its request.
constexpr size_t S = rpc::small_size;
constexpr size_t L = rpc::large_size;

uint32_t u32(const uint8_t *msg, size_t size, size_t off) { return rpc::get_u32(msg, size, off); }

void set_result(uint8_t *rep, size_t size, uint32_t result) {
    rpc::put_u32(rep, size, rpc::off_result, result);
}

// The open port a transfer request names, once its length (len, at most max)
// has been checked. nullptr, with the result already set in rep, when the
// length is too large or the handle is not open.
platform::scsi_port *transfer_port(device_table &table, const uint8_t *req, uint8_t *rep, size_t size,
                                   uint32_t len, uint32_t max) {
    // The length is checked before the handle, so an oversized length reports result_bad_request
    // even when the handle is also unknown.
    if (len > max) {
        set_result(rep, size, rpc::result_bad_request);
        return nullptr;
    }
    platform::scsi_port *port = table.find(u32(req, size, rpc::off_handle));
    if (port == nullptr)
        set_result(rep, size, rpc::result_bad_handle);
    return port;
}

// Records in rep how many bytes a receive brought back and its result.
void set_received(uint8_t *rep, size_t size, size_t len_off, size_t got, uint32_t result) {
    rpc::put_u32(rep, size, len_off, static_cast<uint32_t>(got));
    set_result(rep, size, result);
}

}  // namespace

// A size other than S or L, or a known operation whose message size differs from
// rpc::message_size, returns false and gets no reply. Past that point every message is answered:
// wrong magic, or an operation for which message_size gives 0, gets result_bad_request with the
// magic and operation echoed.
bool request_handler::handle(const uint8_t *req, size_t size, std::vector<uint8_t> &reply) {
    if (req == nullptr || (size != S && size != L))
        return false;
    uint32_t op = u32(req, size, rpc::off_op);
    size_t expected = rpc::message_size(op);
    if (expected != 0 && expected != size)
        return false;
    // Zero-fills the reply, so any field a handler does not write reads as 0 and text entries keep
    // a terminating zero.
    reply.assign(size, 0);
    uint8_t *rep = reply.data();
    std::memcpy(rep, req, rpc::off_result);  // magic and operation code, echoed
    if (!rpc::has_magic(req, size) || expected == 0) {
        set_result(rep, size, rpc::result_bad_request);
        return true;
    }
    // One lock covers all device work, so concurrent connections run their operations one after
    // another against the shared device table.
    std::lock_guard<std::mutex> guard(mutex_);
    switch (op) {
    case rpc::op_enumerate: on_enumerate(req, rep); break;
    case rpc::op_open: on_open(req, rep); break;
    case rpc::op_close: on_close(req, rep); break;
    case rpc::op_send: on_send(req, rep); break;
    case rpc::op_receive: on_receive(req, rep); break;
    case rpc::op_transmit: on_transmit(req, rep); break;
    case rpc::op_raw_send: on_raw_send(req, rep); break;
    case rpc::op_raw_receive: on_raw_receive(req, rep); break;
    // Reached by an operation that rpc::message_size gives a size for but that this switch does
    // not handle.
    default: set_result(rep, size, rpc::result_bad_request); break;
    }
    return true;
}

void request_handler::on_enumerate(const uint8_t *req, uint8_t *rep) {
    size_t len = rpc::text_len(req, S, rpc::off_match, rpc::match_max);
    uint32_t count = 0;
    if (len != 0) {
        std::string match(reinterpret_cast<const char *>(req + rpc::off_match), len);
        for (const std::string &path : platform::enumerate_disks(match, rpc::paths_max)) {
            // Keeps count within the paths_max slots of the reply, even if the returned list is
            // longer.
            if (count == rpc::paths_max)
                break;
            // An entry must be strictly shorter than path_entry, so the zero-filled slot keeps at
            // least one terminating zero; if path_entry were 64, a 63-byte path would fit and a
            // 64-byte one would be skipped.
            if (path.empty() || path.size() >= rpc::path_entry)
                continue;
            std::memcpy(rep + rpc::off_paths + count * rpc::path_entry, path.data(), path.size());
            ++count;
        }
    }
    // For this operation the result field carries the number of paths written, 0 when the match
    // text is empty or nothing matches.
    set_result(rep, S, count);
}

void request_handler::on_open(const uint8_t *req, uint8_t *rep) {
    size_t len = rpc::text_len(req, S, rpc::off_path, rpc::path_field);
    // Preset to closed_handle so that every failed open reports it, rather than the zero the reply
    // was filled with.
    rpc::put_u32(rep, S, rpc::off_open_handle, rpc::closed_handle);
    // A length equal to path_field means the text filled the whole field with no terminator. It is
    // refused with result_no_device, like an empty path.
    if (len == 0 || len >= rpc::path_field) {
        set_result(rep, S, rpc::result_no_device);
        return;
    }
    std::string path(reinterpret_cast<const char *>(req + rpc::off_path), len);
    uint32_t handle = rpc::closed_handle;
    uint32_t result = table_.open(path, &handle);
    set_result(rep, S, result);
    if (result == rpc::result_ok)
        rpc::put_u32(rep, S, rpc::off_open_handle, handle);
}

void request_handler::on_close(const uint8_t *req, uint8_t *rep) {
    set_result(rep, S, table_.close(u32(req, S, rpc::off_handle)));
}

void request_handler::on_send(const uint8_t *req, uint8_t *rep) {
    // transfer_port bounds n by command_max before disk_send reads n bytes from the request's data
    // field.
    uint32_t n = u32(req, S, rpc::off_len);
    platform::scsi_port *port = transfer_port(table_, req, rep, S, n, rpc::command_max);
    if (port == nullptr)
        return;
    set_result(rep, S, disk_send(*port, req + rpc::off_data, n));
}

void request_handler::on_receive(const uint8_t *req, uint8_t *rep) {
    uint32_t cap = u32(req, S, rpc::off_len);
    platform::scsi_port *port = transfer_port(table_, req, rep, S, cap, rpc::command_max);
    if (port == nullptr)
        return;
    size_t got = 0;
    // cap was checked against command_max, so disk_receive writes at most that many bytes into the
    // reply's data field; the count received goes back in the len field.
    uint32_t result = disk_receive(*port, rep + rpc::off_data, cap, &got);
    set_received(rep, S, rpc::off_len, got, result);
}

void request_handler::on_transmit(const uint8_t *req, uint8_t *rep) {
    uint32_t n = u32(req, S, rpc::off_len);
    platform::scsi_port *port = transfer_port(table_, req, rep, S, n, rpc::command_max);
    if (port == nullptr)
        return;
    // Each half fails with its own result, so the client can tell whether the command went out
    // before the failure.
    if (disk_send(*port, req + rpc::off_data, n) != rpc::result_ok) {
        set_result(rep, S, rpc::transmit_send_failed);
        return;
    }
    size_t got = 0;
    // The receive capacity is command_max, not the request's len; len bounds only the bytes sent.
    uint32_t result = disk_receive(*port, rep + rpc::off_data, rpc::command_max, &got);
    set_received(rep, S, rpc::off_len, got,
                 result == rpc::result_ok ? rpc::result_ok : rpc::transmit_receive_failed);
}

void request_handler::on_raw_send(const uint8_t *req, uint8_t *rep) {
    // Raw operations use large messages: an opcode byte, a block field and up to raw_max data
    // bytes, all at the raw offsets.
    uint32_t n = u32(req, L, rpc::off_raw_len);
    platform::scsi_port *port = transfer_port(table_, req, rep, L, n, rpc::raw_max);
    if (port == nullptr)
        return;
    set_result(
        rep, L,
        raw_send(*port, req[rpc::off_raw_opcode], req + rpc::off_raw_block, req + rpc::off_raw_data, n));
}

void request_handler::on_raw_receive(const uint8_t *req, uint8_t *rep) {
    uint32_t cap = u32(req, L, rpc::off_raw_len);
    platform::scsi_port *port = transfer_port(table_, req, rep, L, cap, rpc::raw_max);
    if (port == nullptr)
        return;
    size_t got = 0;
    uint32_t result = raw_receive(*port, req[rpc::off_raw_opcode], req + rpc::off_raw_block,
                                  rep + rpc::off_raw_data, cap, &got);
    set_received(rep, L, rpc::off_raw_len, got, result);
}

}  // namespace r5::iosvr
