// Disk-class tokens through the I/O service: each operation is one message
// exchange (device/rpc_client.h); the service keeps the open device.
#include "device/device_winrpc.h"

#include <cstring>
#include <vector>

#include "device/rpc_client.h"
#include "device/rpc_message.h"

namespace r5 {

namespace {

constexpr uint8_t inquiry_block[16] = {0x12, 0x00, 0x00, 0x00, 0x80};
constexpr size_t inquiry_len = 128;

bool exchange(std::vector<uint8_t> &msg) {
    return rpc::call(msg.data(), msg.size()) == rpc::call_result::ok;
}

std::vector<uint8_t> request(uint32_t op, uint32_t handle) {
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

}  // namespace

device_winrpc::device_winrpc(const char *path) : device_base(path) {}

device_winrpc::~device_winrpc() {
    close();
    rpc_lock_.close();
}

int device_winrpc::open() {
    close();
    std::vector<uint8_t> msg = request(rpc::op_open, 0);
    size_t n = strnlen(path_, sizeof path_ - 1);
    std::memcpy(msg.data() + rpc::off_path, path_, n);
    if (!exchange(msg))
        return winrpc_failed;
    uint32_t result = result_of(msg);
    if (result == 0)
        handle_ = rpc::get_u32(msg.data(), msg.size(), rpc::off_open_handle);
    return static_cast<int>(result);
}

int device_winrpc::close() {
    if (handle_ == rpc::closed_handle)
        return 0;
    std::vector<uint8_t> msg = request(rpc::op_close, handle_);
    if (!exchange(msg))
        return winrpc_failed;
    handle_ = rpc::closed_handle;
    return static_cast<int>(result_of(msg));
}

int device_winrpc::send(const uint8_t *frame, size_t len) {
    if (handle_ == rpc::closed_handle || len > rpc::command_max || (frame == nullptr && len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = request(rpc::op_send, handle_);
    rpc::put_u32(msg.data(), msg.size(), rpc::off_len, static_cast<uint32_t>(len));
    if (len != 0)
        std::memcpy(msg.data() + rpc::off_data, frame, len);
    if (!exchange(msg))
        return winrpc_failed;
    return static_cast<int>(result_of(msg));
}

// Copies the reply bytes of a receive or transmit reply into buf.
// false when the reply's length exceeds the capacity or the message.
static bool take_reply(const std::vector<uint8_t> &msg, uint8_t *buf, size_t *len) {
    uint32_t m = rpc::get_u32(msg.data(), msg.size(), rpc::off_len);
    if (m > *len || m > rpc::command_max)
        return false;
    if (m != 0)
        std::memcpy(buf, msg.data() + rpc::off_data, m);
    *len = m;
    return true;
}

int device_winrpc::receive(uint8_t *buf, size_t *len) {
    if (handle_ == rpc::closed_handle || len == nullptr || (buf == nullptr && *len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = request(rpc::op_receive, handle_);
    size_t cap = *len < rpc::command_max ? *len : rpc::command_max;
    rpc::put_u32(msg.data(), msg.size(), rpc::off_len, static_cast<uint32_t>(cap));
    if (!exchange(msg))
        return winrpc_failed;
    if (!take_reply(msg, buf, len))
        return winrpc_reply_too_long;
    return static_cast<int>(result_of(msg));
}

int device_winrpc::transmit(const uint8_t *frame, size_t len, uint8_t *reply, size_t *reply_len) {
    constexpr int send_failed = static_cast<int>(rpc::transmit_send_failed);
    constexpr int receive_failed = static_cast<int>(rpc::transmit_receive_failed);
    if (handle_ == rpc::closed_handle || len > rpc::command_max || (frame == nullptr && len != 0))
        return send_failed;
    if (reply_len == nullptr || (reply == nullptr && *reply_len != 0))
        return receive_failed;
    std::vector<uint8_t> msg = request(rpc::op_transmit, handle_);
    rpc::put_u32(msg.data(), msg.size(), rpc::off_len, static_cast<uint32_t>(len));
    if (len != 0)
        std::memcpy(msg.data() + rpc::off_data, frame, len);
    if (!exchange(msg))
        return send_failed;
    if (!take_reply(msg, reply, reply_len))
        return receive_failed;
    return static_cast<int>(result_of(msg));
}

int device_winrpc::send_raw(const uint8_t block[16], size_t block_len, const uint8_t *data, size_t len) {
    if (handle_ == rpc::closed_handle || block == nullptr || block_len < 1 + rpc::raw_block_len ||
        len > rpc::raw_max || (data == nullptr && len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = raw_request(rpc::op_raw_send, handle_, block);
    rpc::put_u32(msg.data(), msg.size(), rpc::off_raw_len, static_cast<uint32_t>(len));
    if (len != 0)
        std::memcpy(msg.data() + rpc::off_raw_data, data, len);
    if (!exchange(msg) || result_of(msg) != 0)
        return winrpc_failed;
    return 0;
}

int device_winrpc::receive_raw(const uint8_t block[16], size_t block_len, uint8_t *buf, size_t *len) {
    if (handle_ == rpc::closed_handle || block == nullptr || block_len < 1 + rpc::raw_block_len ||
        len == nullptr || (buf == nullptr && *len != 0))
        return winrpc_failed;
    std::vector<uint8_t> msg = raw_request(rpc::op_raw_receive, handle_, block);
    size_t cap = *len < rpc::raw_max ? *len : rpc::raw_max;
    rpc::put_u32(msg.data(), msg.size(), rpc::off_raw_len, static_cast<uint32_t>(cap));
    if (!exchange(msg))
        return winrpc_failed;
    uint32_t m = rpc::get_u32(msg.data(), msg.size(), rpc::off_raw_len);
    if (m > *len || m > rpc::raw_max)
        return winrpc_failed;
    if (m != 0)
        std::memcpy(buf, msg.data() + rpc::off_raw_data, m);
    *len = m;
    return result_of(msg) == 0 ? 0 : winrpc_failed;
}

int device_winrpc::probe() {
    uint8_t data[inquiry_len] = {};
    size_t len = sizeof data;
    if (receive_raw(inquiry_block, sizeof inquiry_block, data, &len) != 0)
        return 1;
    return data[0] != 0 ? 0 : 2;
}

int device_winrpc::lock(uint32_t ms) {
    if (rpc_lock_.open(get_id(), 0) != 0)
        return 1;
    if (rpc_lock_.wait(ms) != 0)
        return 2;
    return 0;
}

int device_winrpc::unlock() {
    if (rpc_lock_.release() != 0)
        return 1;
    if (rpc_lock_.close() != 0)
        return 2;
    return 0;
}

}  // namespace r5
