// SCSI requests of the disk interface.
#include "disk_link.h"

#include <cstring>

namespace r5::vtoken {

namespace {

constexpr uint8_t good = 0x00;
constexpr uint8_t check_condition = 0x02;
// The header is the type byte, a 16-byte CDB, the CDB length, the direction, and a 4-byte
// little-endian capacity: 23 bytes, with data following.
constexpr size_t scsi_header = 1 + 16 + 1 + 1 + 4;
constexpr size_t inquiry_len = 96;
// Compared with the CDB bytes right after the subcommand byte of 0xFE requests.
const uint8_t signature[9] = {'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};

// The reply is 96 bytes with additional length 91. The identification strings sit at offsets 8, 16
// and 32.
bytes inquiry_data() {
    bytes d(inquiry_len, 0);
    d[0] = 0x05;  // a CD-ROM-like device: never type 0
    d[1] = 0x80;  // removable
    d[2] = 0x05;
    d[3] = 0x02;
    d[4] = static_cast<uint8_t>(inquiry_len - 5);
    std::memcpy(&d[8], "QUIBEX  ", 8);
    std::memcpy(&d[16], "R5              ", 16);
    std::memcpy(&d[32], "1.00", 4);
    return d;
}

}  // namespace

disk_link::disk_link(token &t, link_faults &faults) : token_(t), faults_(faults) {}

// Returns false for a malformed message. It returns true when the message was handled, even if a
// fault suppressed the reply.
bool disk_link::handle(const uint8_t *m, size_t len, link_output &out) {
    if (len == 0)
        return false;
    if (m[0] == msg::get_caps) {
        if (len != 1)
            return false;
        // The caps answer is 7 bytes, and only its type byte is set.
        bytes answer(7, 0);
        answer[0] = msg::caps_answer;
        out.messages.push_back(std::move(answer));
        return true;
    }
    if (m[0] != msg::scsi || len < scsi_header)
        return false;
    const uint8_t *cdb = m + 1;
    size_t cdb_len = m[17];
    uint8_t direction = m[18];
    uint32_t capacity = get_le32(m + 19);
    const uint8_t *data = m + scsi_header;
    size_t data_len = len - scsi_header;
    // Direction 1 means data flows to the host, so such a request must carry no outgoing data.
    if (cdb_len == 0 || cdb_len > 16 || direction > 1 || (direction == 1 && data_len != 0))
        return false;
    bytes in;
    bool answer = true;
    uint8_t status = run(cdb, direction == 1, capacity, data, data_len, in, out, answer);
    // A dropped or unplug fault pushes no reply at all.
    if (!answer)
        return true;
    // Data-out requests answer only a status, and data-in replies are cut to the host's capacity.
    if (direction == 0 || in.size() > capacity)
        in.resize(direction == 0 ? 0 : capacity);
    bytes reply{msg::scsi_answer, status};
    reply.insert(reply.end(), in.begin(), in.end());
    out.messages.push_back(std::move(reply));
    return true;
}

// The frame is 0x12, a 2-byte big-endian length, then the command. For example, with len 10 and n
// 8, 3 + 8 > 10, so a wrong_length reply is stored. Bytes beyond n are ignored. Status is good
// either way because the error travels inside the stored reply.
uint8_t disk_link::send_frame(const uint8_t *data, size_t len) {
    if (len < 3 || data[0] != 0x12)
        return check_condition;
    size_t n = get_be16(data + 1);
    bytes reply;
    if (n + 3 > len) {
        reply = make_reply({}, sw::wrong_length);
    } else {
        // The command is recorded before the token executes it.
        faults_.record(data + 3, n);
        reply = token_.execute(data + 3, n, max_reply_data);
    }
    bytes frame{0x12};
    put_be16(frame, static_cast<uint16_t>(reply.size()));
    frame.insert(frame.end(), reply.begin(), reply.end());
    // A new send replaces any reply that was not yet read back.
    pending_reply_ = std::move(frame);
    return good;
}

uint8_t disk_link::run(const uint8_t *cdb, bool data_in, uint32_t capacity, const uint8_t *data,
                       size_t data_len, bytes &in, link_output &out, bool &answer) {
    switch (cdb[0]) {
    case 0xFE:
        if (std::memcmp(cdb + 2, signature, sizeof(signature)) != 0)
            return check_condition;
        if (cdb[1] == 0x01 && !data_in)
            return send_frame(data, data_len);
        if (cdb[1] == 0x02 && data_in) {
            // Each reply can be fetched once, since the stored frame is moved out and cleared.
            if (!pending_reply_)
                return check_condition;
            bytes frame = std::move(*pending_reply_);
            pending_reply_.reset();
            // Faults advance only when a reply is fetched, so "the K-th reply" counts fetches.
            reply_faults fl = faults_.next_reply(false);
            out.delay_ms = fl.delay_ms;
            if (fl.unplug) {
                out.unplug = true;
                answer = false;
                return good;
            }
            if (fl.drop) {
                answer = false;
                return good;
            }
            // corrupt replaces the leading 0x12 marker.
            if (fl.corrupt)
                frame[0] = 0x00;
            // overlong adds 16 to the declared length without adding any bytes.
            if (fl.overlong)
                set_be16(&frame[1], static_cast<uint16_t>(get_be16(&frame[1]) + 16));
            in = std::move(frame);
            return good;
        }
        return check_condition;
    case 0x12: {  // INQUIRY
        if (!data_in)
            return check_condition;
        // The allocation length comes from CDB bytes 3 and 4, and the data is truncated to it.
        size_t alloc = get_be16(cdb + 3);
        in = inquiry_data();
        if (in.size() > alloc)
            in.resize(alloc);
        return good;
    }
    case 0x00:  // TEST UNIT READY
        return good;
    case 0xF9: {  // maximum transfer
        if (!data_in)
            return check_condition;
        in.assign(4, 0);
        set_le32(in.data(), token_.max_transfer());
        return good;
    }
    case 0xFB:        // control: acknowledged, nothing
        return good;  // to switch on a virtual device
    case 0xFF: {
        if (cdb[1] == 0x01 && !data_in) {  // bulk write
            // n is read from CDB bytes 7 and 8, little-endian. The data must be whole 512-byte
            // sectors, at least n bytes, and within both size limits.
            size_t n = get_le16(cdb + 7);
            if (data_len % 512 != 0 || data_len < n || data_len > max_bulk ||
                data_len > token_.max_transfer())
                return check_condition;
            bulk_ = bytes(data, data + data_len);
            return good;
        }
        if (cdb[1] == 0x02 && data_in) {  // bulk read-back
            if (!bulk_)
                return check_condition;
            in = *bulk_;
            return good;
        }
        return check_condition;
    }
    case 0x2A: {  // WRITE(10)
        if (data_in)
            return check_condition;
        uint32_t lba = get_be32(cdb + 2);
        uint32_t count = get_be16(cdb + 7);
        return token_.write_sectors(lba, count, data, data_len) ? good : check_condition;
    }
    case 0x28: {  // READ(10)
        if (!data_in)
            return check_condition;
        uint32_t lba = get_be32(cdb + 2);
        uint32_t count = get_be16(cdb + 7);
        // The multiplication is done in 64 bits, so count (up to 65535) times sector_size cannot
        // overflow before it is compared with capacity.
        if (static_cast<uint64_t>(count) * sector_size > capacity)
            return check_condition;
        return token_.read_sectors(lba, count, in) ? good : check_condition;
    }
    default: return check_condition;
    }
}

}  // namespace r5::vtoken
