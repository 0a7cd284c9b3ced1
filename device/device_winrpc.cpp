// Disk-class tokens through the I/O service: each operation is one message
// exchange (device/rpc_client.h); the service keeps the open device.
#include "device/device_winrpc.h"

#include <cstring>
#include <vector>

#include "device/rpc_client.h"
#include "device/rpc_message.h"
#include "platform/log.h"

namespace r5 {

namespace {

constexpr uint8_t inquiry_block[16] = {0x12, 0x00, 0x00, 0x00, 0x80};
constexpr size_t inquiry_len = 128;

// The reply comes back in the same buffer, which is why callers read result and payload fields
// from msg after this call.
bool exchange(std::vector<uint8_t> &msg) { return rpc::call(msg.data(), msg.size()) == rpc::call_result::ok; }

std::vector<uint8_t> request(uint32_t op, uint32_t handle) {
    // The message size depends on the operation, and the vector starts zero-filled. Open passes 0
    // as the handle because it has none yet.
    std::vector<uint8_t> msg(rpc::message_size(op));
    rpc::begin(msg.data(), msg.size(), op);
    rpc::put_u32(msg.data(), msg.size(), rpc::off_handle, handle);
    return msg;
}

uint32_t result_of(const std::vector<uint8_t> &msg) {
    return rpc::get_u32(msg.data(), msg.size(), rpc::off_result);
}

// Raw request: opcode and command block bytes 1-8 from a caller's block.
std::vector<uint8_t> raw_request(uint32_t op, uint32_t handle, const uint8_t *block) {
    std::vector<uint8_t> msg = request(op, handle);
    msg[rpc::off_raw_opcode] = block[0];
    std::memcpy(msg.data() + rpc::off_raw_block, block + 1, rpc::raw_block_len);
    return msg;
}

// Where a message carries a payload: its length field, its bytes, and the
// most bytes that fit.
struct payload_field {
    size_t len_off;
    size_t data_off;
    size_t max;
};
constexpr payload_field command_payload{rpc::off_len, rpc::off_data, rpc::command_max};
constexpr payload_field raw_payload{rpc::off_raw_len, rpc::off_raw_data, rpc::raw_max};

// Puts len bytes of data (len already checked against f.max) into msg.
void put_payload(std::vector<uint8_t> &msg, const payload_field &f, const uint8_t *data, size_t len) {
    rpc::put_u32(msg.data(), msg.size(), f.len_off, static_cast<uint32_t>(len));
    if (len != 0)
        std::memcpy(msg.data() + f.data_off, data, len);
}

// Asks for at most capacity payload bytes, and never more than f holds.
void ask_payload(std::vector<uint8_t> &msg, const payload_field &f, size_t capacity) {
    // A 5000-byte buffer with a smaller field maximum asks for only that maximum.
    size_t cap = capacity < f.max ? capacity : f.max;
    rpc::put_u32(msg.data(), msg.size(), f.len_off, static_cast<uint32_t>(cap));
}

// Copies the payload of a reply into buf (capacity *len) and its length to
// *len. false when that length exceeds the capacity or the message.
bool take_payload(const std::vector<uint8_t> &msg, const payload_field &f, uint8_t *buf, size_t *len) {
    uint32_t m = rpc::get_u32(msg.data(), msg.size(), f.len_off);
    // On false nothing is copied and *len keeps the caller's capacity.
    if (m > *len || m > f.max)
        return false;
    if (m != 0)
        std::memcpy(buf, msg.data() + f.data_off, m);
    *len = m;
    return true;
}

}  // namespace

device_winrpc::device_winrpc(const char *path) : device_base(path) {}

device_winrpc::~device_winrpc() {
    // The service handle is closed before the lock, so the service is asked to close while this
    // object still holds its lock.
    close();
    rpc_lock_.close();
}

int device_winrpc::open() {
    // Any handle already held is closed first, so reopening does not leave a handle behind in the
    // service.
    close();
    std::vector<uint8_t> msg = request(rpc::op_open, 0);
    // The copy stops at the path's terminator or one byte short of the path_ array.
    size_t n = strnlen(path_, sizeof path_ - 1);
    std::memcpy(msg.data() + rpc::off_path, path_, n);
    if (!exchange(msg)) {
        R5_LOG(1, "%s: open: the I/O service did not answer", path_);
        return winrpc_failed;
    }
    uint32_t result = result_of(msg);
    // The handle is taken only when the service answers 0. Any other result is returned unchanged
    // as open's result.
    if (result == 0)
        handle_ = rpc::get_u32(msg.data(), msg.size(), rpc::off_open_handle);
    else
        R5_LOG(1, "%s: open refused by the I/O service (%u)", path_, result);
    return static_cast<int>(result);
}

int device_winrpc::close() {
    if (handle_ == rpc::closed_handle)
        return 0;
    std::vector<uint8_t> msg = request(rpc::op_close, handle_);
    if (!exchange(msg))
        return winrpc_failed;
    // The handle is cleared only after the service has answered, so a close whose exchange failed
    // can be tried again.
    handle_ = rpc::closed_handle;
    return static_cast<int>(result_of(msg));
}

size_t device_winrpc::max_command_length() const { return rpc::command_max; }

int device_winrpc::send(const uint8_t *frame, size_t len) {
    // A closed device, a command longer than the message holds, or a null non-empty command is
    // refused without an exchange.
    if (handle_ == rpc::closed_handle || len > rpc::command_max || (frame == nullptr && len != 0)) {
        R5_LOG(1, "%s: command of %zu bytes refused", path_, len);
        return winrpc_failed;
    }
    R5_LOG_HEX(2, device_trace_command, frame, len, {});
    std::vector<uint8_t> msg = request(rpc::op_send, handle_);
    put_payload(msg, command_payload, frame, len);
    if (!exchange(msg)) {
        R5_LOG(1, "%s: send: the I/O service did not answer", path_);
        return winrpc_failed;
    }
    const uint32_t result = result_of(msg);
    if (result != 0)
        R5_LOG(1, "%s: send failed in the I/O service (%u)", path_, result);
    return static_cast<int>(result);
}

int device_winrpc::receive(uint8_t *buf, size_t *len) {
    if (handle_ == rpc::closed_handle || len == nullptr || (buf == nullptr && *len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = request(rpc::op_receive, handle_);
    // *len is the capacity going in and the reply length coming out.
    ask_payload(msg, command_payload, *len);
    if (!exchange(msg)) {
        R5_LOG(1, "%s: receive: the I/O service did not answer", path_);
        return winrpc_failed;
    }
    // The payload is taken before the service result is checked, so a failed receive may still
    // fill buf and *len.
    if (!take_payload(msg, command_payload, buf, len)) {
        R5_LOG(1, "%s: reply longer than the buffer", path_);
        return winrpc_reply_too_long;
    }
    const uint32_t result = result_of(msg);
    if (result != 0)
        R5_LOG(1, "%s: receive failed in the I/O service (%u)", path_, result);
    else
        R5_LOG_HEX(2, device_trace_reply, buf, *len, {});
    return static_cast<int>(result);
}

int device_winrpc::transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) {
    constexpr int send_failed = static_cast<int>(rpc::transmit_send_failed);
    constexpr int receive_failed = static_cast<int>(rpc::transmit_receive_failed);
    if (handle_ == rpc::closed_handle || len > rpc::command_max || (frame == nullptr && len != 0))
        return send_failed;
    if (reply_len == nullptr || (reply == nullptr && *reply_len != 0))
        return receive_failed;
    std::vector<uint8_t> msg = request(rpc::op_transmit, handle_);
    put_payload(msg, command_payload, frame, len);
    if (!exchange(msg))
        return send_failed;
    if (!take_payload(msg, command_payload, reply, reply_len))
        return receive_failed;
    return static_cast<int>(result_of(msg));
}

int device_winrpc::send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) {
    if (handle_ == rpc::closed_handle || block == nullptr || block_len < 1 + rpc::raw_block_len ||
        len > rpc::raw_max || (data == nullptr && len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = raw_request(rpc::op_raw_send, handle_, block);
    put_payload(msg, raw_payload, data, len);
    // Any non-zero service result is reported as 1, not passed through.
    if (!exchange(msg) || result_of(msg) != 0)
        return winrpc_failed;
    return 0;
}

int device_winrpc::receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) {
    if (handle_ == rpc::closed_handle || block == nullptr || block_len < 1 + rpc::raw_block_len ||
        len == nullptr || (buf == nullptr && *len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = raw_request(rpc::op_raw_receive, handle_, block);
    ask_payload(msg, raw_payload, *len);
    if (!exchange(msg) || !take_payload(msg, raw_payload, buf, len))
        return winrpc_failed;
    // The payload is copied even when the service result is non-zero, but the call then returns 1.
    return result_of(msg) == 0 ? 0 : winrpc_failed;
}

// 1 when the raw request fails, 2 when the first returned byte is zero, and 0 otherwise.
int device_winrpc::probe() {
    uint8_t data[inquiry_len] = {};
    size_t len = sizeof data;
    // The reply length is capped at 128 bytes by inquiry_len.
    if (receive_raw(inquiry_block, sizeof inquiry_block, data, &len) != 0)
        return 1;
    return data[0] != 0 ? 0 : 2;
}

int device_winrpc::lock(uint32_t ms) {
    // The lock is opened by the device's id each time, so every object for the same id shares it.
    // 1 means it could not be opened and 2 means the wait did not end with it held.
    if (rpc_lock_.open(get_id(), 0) != 0)
        return 1;
    if (rpc_lock_.wait(ms) != 0)
        return 2;
    return 0;
}

int device_winrpc::unlock() {
    // The lock is released and then closed, so the next lock opens it again. 1 means the release
    // failed and 2 means the close failed.
    if (rpc_lock_.release() != 0)
        return 1;
    if (rpc_lock_.close() != 0)
        return 2;
    return 0;
}

}  // namespace r5
