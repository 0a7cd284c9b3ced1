// Frame-level test client of the virtual token.
#include "wire_client.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace r5::test {

namespace {

// Bytes 0 to 22 of a HID frame are header, so the command starts at 23. A chunk report is 65
// bytes, a whole-frame report 1093. Both frame readers give up on a reassembled frame longer than
// 2048.
constexpr size_t frame_header = 23;
constexpr size_t small_report = 65;
constexpr size_t whole_report = 1093;
constexpr size_t max_frame = 2048;

// Milliseconds on the monotonic clock, so deadlines ignore wall-clock changes; only the difference
// between two calls means anything.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The fixed 12-byte blocks passed to msg_scsi: send_block carries a disk frame to the token,
// receive_block asks for the reply frame, and they differ only in the second byte.
const uint8_t send_block[12] = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};
const uint8_t receive_block[12] = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0x00};

}  // namespace

// With no data and no Le only the 4-byte header goes out; otherwise a zero byte, then a two-byte
// Lc only when there is data, then a two-byte Le when le >= 0, e.g. 3 data bytes and le 256 give
// CLA INS P1 P2 00 00 03 d d d 01 00.
bytes apdu_ext(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes &data, long le) {
    bytes a{cla, ins, p1, p2};
    if (data.empty() && le < 0)
        return a;
    a.push_back(0);
    if (!data.empty()) {
        a.push_back(static_cast<uint8_t>(data.size() >> 8));
        a.push_back(static_cast<uint8_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le >= 0) {
        a.push_back(static_cast<uint8_t>(le >> 8));
        a.push_back(static_cast<uint8_t>(le));
    }
    return a;
}

// Lc is one byte and present only with data, Le one byte when le >= 0, so le 256 is sent as 00.
bytes apdu_short(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes &data, long le) {
    bytes a{cla, ins, p1, p2};
    if (!data.empty()) {
        a.push_back(static_cast<uint8_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le >= 0)
        a.push_back(static_cast<uint8_t>(le));
    return a;
}

// The last two bytes big-endian, e.g. a reply ending 6A 82 gives 0x6A82; the empty reply transmit
// returns on failure gives 0.
uint16_t sw_of(const bytes &reply) {
    if (reply.size() < 2)
        return 0;
    return static_cast<uint16_t>((reply[reply.size() - 2] << 8) | reply[reply.size() - 1]);
}

// A reply of only SW1 SW2 gives empty data, the same as a reply shorter than two bytes.
bytes data_of(const bytes &reply) {
    if (reply.size() < 2)
        return {};
    return bytes(reply.begin(), reply.end() - 2);
}

// The frame starts zero-filled, so every header byte not set below stays 0.
bytes hid_command_frame(const bytes &cmd, uint8_t seq) {
    bytes f(frame_header + cmd.size(), 0);
    f[0] = 0xFE;
    f[1] = 0x01;
    // Bytes 16-17 hold the command length plus 3, little-endian, while 21-22 hold the command
    // length alone, big-endian: a 5-byte command gives 08 00 at 16 and 00 05 at 21.
    f[16] = static_cast<uint8_t>((cmd.size() + 3) & 0xFF);
    f[17] = static_cast<uint8_t>((cmd.size() + 3) >> 8);
    // transmit matches reply byte 19 against this seq and requires the same 0x12 at byte 20 of
    // replies.
    f[19] = seq;
    f[20] = 0x12;
    f[21] = static_cast<uint8_t>(cmd.size() >> 8);
    f[22] = static_cast<uint8_t>(cmd.size());
    std::memcpy(f.data() + frame_header, cmd.data(), cmd.size());
    return f;
}

// Cuts the frame into pieces of up to 63 bytes, each in a zeroed 65-byte report: byte 1 holds the
// piece length in its low six bits, plus 0x80 on the first piece and 0x40 on the last, and the
// piece follows from byte 2. A 100-byte frame gives flags 0xBF then 0x65; the do-while makes an
// empty frame still give one report flagged 0xC0.
std::vector<bytes> hid_chunks(const bytes &frame) {
    std::vector<bytes> out;
    size_t off = 0;
    do {
        size_t n = std::min<size_t>(63, frame.size() - off);
        bytes r(small_report, 0);
        r[1] = static_cast<uint8_t>(n | (off == 0 ? 0x80 : 0) | (off + n == frame.size() ? 0x40 : 0));
        std::memcpy(&r[2], frame.data() + off, n);
        out.push_back(r);
        off += n;
    } while (off < frame.size());
    return out;
}

wire_client::wire_client(const std::string &socket_path, wire_kind kind) : bus_(socket_path), kind_(kind) {}

// Runs 1 to 255 and wraps back to 1, never 0, because transmit accepts a reply carrying sequence 0
// for any command.
uint8_t wire_client::next_seq() {
    seq_ = static_cast<uint8_t>(seq_ == 255 ? 1 : seq_ + 1);
    return seq_;
}

// seq is unused for disk: the frame 0x12, big-endian length and command goes in one SCSI request,
// and success needs the bus to answer exactly 84 00 within 5 seconds.
bool wire_client::send_command(const bytes &cmd, uint8_t seq) {
    if (kind_ == wire_kind::disk) {
        bytes frame{0x12, static_cast<uint8_t>(cmd.size() >> 8), static_cast<uint8_t>(cmd.size())};
        frame.insert(frame.end(), cmd.begin(), cmd.end());
        if (!bus_.send(msg_scsi(bytes(send_block, send_block + 12), 0, 0, frame)))
            return false;
        bytes answer = bus_.receive(5000);
        return answer.size() == 2 && answer[0] == 0x84 && answer[1] == 0;
    }
    bytes frame = hid_command_frame(cmd, seq);
    if (kind_ == wire_kind::hid_whole) {
        // The whole frame sits after a report-id byte in one 1093-byte report, so it may be at
        // most 1092 bytes.
        if (frame.size() > whole_report - 1)
            return false;
        bytes report(whole_report, 0);
        std::memcpy(&report[1], frame.data(), frame.size());
        return bus_.send(msg_out_report(report));
    }
    // Chunks go out in order, and the first failed send stops the rest.
    for (const auto &r : hid_chunks(frame))
        if (!bus_.send(msg_out_report(r)))
            return false;
    return true;
}

// One deadline covers all receives, and messages not starting 0x81 are skipped. A chunked message
// is that byte plus a 65-byte report: the piece length is the low six bits of byte 2 and the piece
// starts at byte 3. Pieces are appended until one carries 0x40.
bytes wire_client::read_hid_frame(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    bytes frame;
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0)
            return {};
        bytes m;
        if (bus_.receive(m, left) != recv_status::ok)
            return {};
        if (m.empty() || m[0] != 0x81)
            continue;
        if (kind_ == wire_kind::hid_whole)
            return m.size() == whole_report + 1 ? bytes(m.begin() + 2, m.end()) : bytes{};
        if (m.size() != small_report + 1)
            return {};
        size_t n = m[2] & 0x3F;
        if (frame.size() + n > max_frame)
            return {};
        frame.insert(frame.end(), m.begin() + 3, m.begin() + 3 + static_cast<long>(n));
        if (m[2] & 0x40)
            return frame;
    }
}

// Polls: each round requests feature report 0 of 65 bytes and takes the next message, skipping
// input reports that arrive meanwhile. Only a 66-byte message starting 0x82 counts. A zero piece
// length means nothing is ready, so it sleeps 5 ms and asks again until the deadline.
bytes wire_client::read_feature_frame(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    bytes frame;
    while (now_ms() < deadline) {
        if (!bus_.send(msg_get_feature(0, small_report)))
            return {};
        bytes m;
        do {
            if (bus_.receive(m, static_cast<int>(deadline - now_ms())) != recv_status::ok)
                return {};
        } while (!m.empty() && m[0] == 0x81);  // the chunked kind also sends input reports
        if (m.size() != small_report + 1 || m[0] != 0x82)
            return {};
        size_t n = m[2] & 0x3F;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (frame.size() + n > max_frame)
            return {};
        frame.insert(frame.end(), m.begin() + 3, m.begin() + 3 + static_cast<long>(n));
        if (m[2] & 0x40)
            return frame;
    }
    return {};
}

// The disk reply comes through a second SCSI request with receive_block; like send_command's, its
// answer must start 84 00, and the bytes after those two are the disk frame.
bytes wire_client::read_reply_frame(int timeout_ms) {
    if (kind_ == wire_kind::disk) {
        if (!bus_.send(msg_scsi(bytes(receive_block, receive_block + 12), 1, 2048 + 3, {})))
            return {};
        bytes m = bus_.receive(timeout_ms);
        if (m.size() < 2 || m[0] != 0x84 || m[1] != 0)
            return {};
        return bytes(m.begin() + 2, m.end());
    }
    if (kind_ == wire_kind::hid_feature)
        return read_feature_frame(timeout_ms);
    return read_hid_frame(timeout_ms);
}

// At most three frames are read for one command, and any malformed frame ends the call with an
// empty reply instead of another read.
bytes wire_client::transmit(const bytes &cmd, int timeout_ms) {
    uint8_t seq = next_seq();
    if (!send_command(cmd, seq))
        return {};
    for (int i = 0; i < 3; ++i) {
        bytes f = read_reply_frame(timeout_ms);
        if (kind_ == wire_kind::disk) {
            if (f.size() < 3 || f[0] != 0x12)
                return {};
            // The disk frame holds a big-endian payload length after 0x12, and the payload must
            // fit in what arrived.
            size_t n = static_cast<size_t>((f[1] << 8) | f[2]);
            if (n + 3 > f.size())
                return {};
            return bytes(f.begin() + 3, f.begin() + 3 + static_cast<long>(n));
        }
        if (f.size() < frame_header || f[0] != 0xAA || f[20] != 0x12)
            return {};
        // A frame with a nonzero sequence other than this command's belongs to an earlier command
        // and is read past, e.g. a frame tagged 6 after sending 7.
        if (f[19] != 0 && f[19] != seq)
            continue;
        size_t n = static_cast<size_t>((f[21] << 8) | f[22]);
        if (frame_header + n > f.size())
            return {};
        return bytes(f.begin() + frame_header, f.begin() + frame_header + static_cast<long>(n));
    }
    return {};
}

}  // namespace r5::test
