// The I/O service's request handling: a run of request messages built from
// the input (operation, magic, size, handle, lengths, text fields, data)
// against a planned in-process disk whose replies also come from the
// input. Also the bounded field access of the message codec.
//
// Input, per request: selector (1), a field value (4, big-endian),
// the device's planned reply (16-bit length + bytes), then the request's
// text or data (16-bit length + bytes).
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/rpc_message.h"
#include "fuzz_input.h"
#include "iosvr/request_handler.h"
#include "planned_disk.h"

namespace {

namespace rpc = r5::rpc;

const uint32_t ops[] = {rpc::op_enumerate, rpc::op_open,     rpc::op_close,    rpc::op_send,
                        rpc::op_receive,   rpc::op_transmit, rpc::op_raw_send, rpc::op_raw_receive};
static_assert(sizeof(ops) / sizeof(ops[0]) == 8, "selector bits 0-2 pick one of the operations");

void put_field(std::vector<uint8_t> &msg, size_t off, const std::vector<uint8_t> &field) {
    if (off >= msg.size())
        return;
    size_t n = std::min(field.size(), msg.size() - off);
    if (n > 0)
        std::memcpy(msg.data() + off, field.data(), n);
}

// The codec's field access never reaches past the message it is given.
void check_codec(const std::vector<uint8_t> &msg, uint32_t value) {
    size_t size = msg.size();
    size_t off = value % (size + 8);
    uint32_t v = rpc::get_u32(msg.data(), size, off);
    if (off + 4 > size)
        R5_FUZZ_CHECK(v == 0);
    size_t field = (value >> 16) % 300;
    size_t n = rpc::text_len(msg.data(), size, off, field);
    R5_FUZZ_CHECK(n <= field);
    std::vector<uint8_t> copy(msg);
    bool put = rpc::put_u32(copy.data(), size, off, value);
    R5_FUZZ_CHECK(put == (off + 4 <= size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    r5::fuzz::planned_disk_start();
    r5::fuzz::input in(data, size);
    r5::iosvr::request_handler handler(2);
    uint32_t last_handle = rpc::closed_handle;
    for (int i = 0; i < 8 && in.left() > 0; ++i) {
        uint8_t sel = in.u8();
        uint32_t value = static_cast<uint32_t>(in.u16()) << 16 | in.u16();
        std::vector<uint8_t> planned = in.sized();
        std::vector<uint8_t> body = in.sized();
        r5::fuzz::planned_disk_set((sel & 0x80) ? 2 : 0, planned);

        // Selector bits: 0-2 the operation, 3 the handle from the value
        // (else the latest opened one), 4 the length from the value (else
        // the body's length) and the open path from the body (else the
        // planned disk), 5 a wrong magic, 6 the operation code from the
        // value (size from its bit 16), 7 a failing SCSI status.
        uint32_t op = ops[sel & 0x07];
        size_t msg_size = rpc::message_size(op);
        if (sel & 0x40) {
            op = value;
            msg_size = (value & 0x10000) ? rpc::large_size : rpc::small_size;
        }
        std::vector<uint8_t> msg(msg_size);
        rpc::begin(msg.data(), msg.size(), op);
        if (sel & 0x20)
            msg[0] ^= 0x20;
        uint32_t handle = (sel & 0x08) ? value : last_handle;
        uint32_t len = (sel & 0x10) ? value : static_cast<uint32_t>(body.size());
        const char *disk = r5::fuzz::planned_disk_path();

        switch (op) {
        case rpc::op_enumerate: put_field(msg, rpc::off_match, body); break;
        case rpc::op_open:
            if (sel & 0x10)
                put_field(msg, rpc::off_path, body);
            else
                put_field(msg, rpc::off_path, std::vector<uint8_t>(disk, disk + std::strlen(disk)));
            break;
        case rpc::op_raw_send:
        case rpc::op_raw_receive:
            // Body: opcode, block bytes 1-8, then the data from the data offset on.
            rpc::put_u32(msg.data(), msg.size(), rpc::off_handle, handle);
            put_field(msg, rpc::off_raw_opcode,
                      std::vector<uint8_t>(body.data(), body.data() + std::min<size_t>(body.size(), 9)));
            if (body.size() > 9)
                put_field(msg, rpc::off_raw_data, std::vector<uint8_t>(body.begin() + 9, body.end()));
            rpc::put_u32(msg.data(), msg.size(), rpc::off_raw_len,
                         (sel & 0x10) ? value : static_cast<uint32_t>(body.size() > 9 ? body.size() - 9 : 0));
            break;
        default:
            rpc::put_u32(msg.data(), msg.size(), rpc::off_handle, handle);
            rpc::put_u32(msg.data(), msg.size(), rpc::off_len, len);
            put_field(msg, rpc::off_data, body);
            break;
        }
        check_codec(msg, value);

        std::vector<uint8_t> reply;
        bool answered = handler.handle(msg.data(), msg.size(), reply);
        if (!answered) {
            r5::fuzz::trace("op %u: not answered", op);
            continue;
        }
        R5_FUZZ_CHECK(reply.size() == msg.size());
        R5_FUZZ_CHECK(std::memcmp(reply.data(), msg.data(), rpc::off_result) == 0);
        uint32_t result = rpc::get_u32(reply.data(), reply.size(), rpc::off_result);
        r5::fuzz::trace("op %u: result 0x%x", op, result);
        if (op == rpc::op_enumerate && result != rpc::result_bad_request)
            R5_FUZZ_CHECK(result <= rpc::paths_max);
        if (op == rpc::op_open && result == rpc::result_ok && rpc::has_magic(msg.data(), msg.size()))
            last_handle = rpc::get_u32(reply.data(), reply.size(), rpc::off_open_handle);
        if ((op == rpc::op_receive || op == rpc::op_transmit) && result == rpc::result_ok)
            R5_FUZZ_CHECK(rpc::get_u32(reply.data(), reply.size(), rpc::off_len) <= rpc::command_max);
    }
    return 0;
}
