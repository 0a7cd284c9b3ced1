// HID framing on the token's side: reassembly of chunk reports, command
// frames, reply frames and their reports, and the armed reply faults.
#include "hid_link.h"

#include <cstring>

namespace r5::vtoken {

namespace {

// Chunk header bits, read from report[1]: bit 7 marks the first chunk of a frame and bit 6 the
// last. The low six bits give the data byte count, at most 63, which equals chunk_data.
constexpr uint8_t first_flag = 0x80;
constexpr uint8_t last_flag = 0x40;
constexpr uint8_t count_mask = 0x3F;
// A frame starts with FE 01 at bytes 0–1. The payload length (LE16) sits at 16–17, the sequence at
// 19, 0x12 at 20, and the command length (BE16) at 21–22. The command begins at byte 23.
constexpr size_t frame_header = 23;
// A small report is a report id plus 64 bytes. A whole report is a report id plus one whole_frame
// of 1092 bytes.
constexpr size_t small_report = 65;
constexpr size_t whole_report = 1093;

bytes status_only(uint16_t sw_value) { return make_reply({}, sw_value); }

}  // namespace

hid_link::hid_link(token &t, link_faults &faults, hid_kind kind) : token_(t), faults_(faults), kind_(kind) {}

size_t hid_link::report_len() const { return kind_ == hid_kind::whole ? whole_report : small_report; }

bool hid_link::handle(const uint8_t *m, size_t len, link_output &out) {
    if (len == 0)
        return false;
    switch (m[0]) {
    case msg::out_report:
        // The message is the type byte followed by exactly one report. Any other length is
        // refused.
        if (len != 1 + report_len())
            return false;
        // In a whole report the frame starts after the type byte and the report id. For the other
        // kinds the report is passed on with its id first, so the chunk header is its second byte.
        if (kind_ == hid_kind::whole)
            on_frame(m + 2, whole_frame, out);
        else
            on_chunk(m + 1, out);
        return true;
    case msg::get_feature: {
        if (len != 4)
            return false;
        bytes answer{msg::feature_answer};
        // The whole kind keeps no queue, so its answer only echoes the report id. For the other
        // kinds each read pops one queued report, in order.
        if (kind_ == hid_kind::whole) {
            answer.push_back(m[1]);
        } else if (!feature_queue_.empty()) {
            answer.insert(answer.end(), feature_queue_.front().begin(), feature_queue_.front().end());
            feature_queue_.pop_front();
        } else {
            // A zeroed report has chunk header 0: no flags and no data.
            answer.resize(1 + small_report, 0);  // no data yet
        }
        out.messages.push_back(std::move(answer));
        return true;
    }
    case msg::get_caps: {
        if (len != 1)
            return false;
        uint16_t out_len = static_cast<uint16_t>(report_len());
        // For example, chunked answers 65/65/65, whole 1093/1093/0 and feature 65/0/65
        // (output/input/feature).
        uint16_t in_len = kind_ == hid_kind::feature ? 0 : out_len;
        uint16_t feature_len = kind_ == hid_kind::whole ? 0 : static_cast<uint16_t>(small_report);
        bytes answer(7, 0);
        answer[0] = msg::caps_answer;
        set_le16(&answer[1], out_len);
        set_le16(&answer[3], in_len);
        set_le16(&answer[5], feature_len);
        out.messages.push_back(std::move(answer));
        return true;
    }
    default: return false;
    }
}

void hid_link::on_chunk(const uint8_t *report, link_output &out) {
    uint8_t header = report[1];
    size_t count = header & count_mask;
    // A first chunk always restarts assembly. It drops any partial frame and ends a discard.
    if (header & first_flag) {
        assembly_.clear();
        assembling_ = true;
        discarding_ = false;
    } else if (discarding_) {
        return;  // rest of a frame already refused
    } else if (!assembling_) {
        assembling_ = true;  // a frame whose first chunk was lost
        assembly_.clear();
    }
    // With 63-byte chunks, 32 fit (2016 bytes). The 33rd would make 2079 > 2048 and is refused.
    // The reply carries sequence 0 because the frame's own sequence is not yet known.
    if (assembly_.size() + count > max_assembled) {
        // A chunk sequence that does not end within the buffer: refuse the
        // frame once and ignore its remaining chunks.
        assembly_.clear();
        assembling_ = false;
        discarding_ = true;
        send_reply(0, status_only(sw::wrong_length), out);
        return;
    }
    assembly_.insert(assembly_.end(), report + 2, report + 2 + count);
    if (header & last_flag) {
        // Swapping leaves assembly_ empty for the next frame before the command runs.
        bytes frame;
        frame.swap(assembly_);
        assembling_ = false;
        on_frame(frame.data(), frame.size(), out);
    }
}

void hid_link::on_frame(const uint8_t *f, size_t len, link_output &out) {
    // The sequence is read before any check, so a refused frame still echoes it when byte 19
    // exists.
    uint8_t seq = len > 19 ? f[19] : 0;
    if (len < frame_header || f[0] != 0xFE || f[1] != 0x01 || f[20] != 0x12) {
        send_reply(seq, status_only(sw::wrong_data), out);
        return;
    }
    size_t cmd_len = get_be16(f + 21);
    size_t payload = get_le16(f + 16);
    // For example, a 5-byte command needs payload 8 and a frame of at least 28 bytes.
    if (payload != cmd_len + 3 || frame_header + cmd_len > len) {
        send_reply(seq, status_only(sw::wrong_length), out);
        return;
    }
    // The command bytes go to faults_ before the token executes them.
    faults_.record(f + frame_header, cmd_len);
    // This gives 1092 − 23 − 2 = 1067 for the whole kind and 1092 − 3 − 2 = 1087 otherwise.
    size_t max_reply = (kind_ == hid_kind::whole ? whole_frame - frame_header : max_frame_length - 3) - 2;
    send_reply(seq, token_.execute(f + frame_header, cmd_len, max_reply), out);
}

void hid_link::send_reply(uint8_t seq, const bytes &reply, link_output &out) {
    // Faults are drawn once per reply, refused frames included. The delay is passed on even when
    // the reply is dropped.
    reply_faults fl = faults_.next_reply(true);
    out.delay_ms = fl.delay_ms;
    // The queue is cleared first, so feature polling only ever sees reports of this reply. After a
    // drop or an unplug the queue stays empty.
    if (kind_ != hid_kind::whole)
        feature_queue_.clear();
    if (fl.unplug) {
        out.unplug = true;
        return;
    }
    if (fl.drop)
        return;
    // The stale frame is 25 bytes with status 6F 00 and is sent ahead of the real reply. Its
    // sequence differs from the current one: seq 5 gives 4, while seq 0 and seq 1 both give 255.
    if (fl.stale) {
        bytes stale(frame_header + 2, 0);
        stale[0] = 0xAA;
        set_le16(&stale[2], 5);
        stale[19] = seq <= 1 ? 255 : static_cast<uint8_t>(seq - 1);  // never 0, never seq
        stale[20] = 0x12;
        set_be16(&stale[21], 2);
        stale[23] = 0x6F;
        stale[24] = 0x00;
        emit_frame(stale, out);
    }
    size_t n = reply.size();
    // An overlong reply declares 16 more bytes than it carries. A corrupt reply loses its AA
    // marker.
    size_t declared = fl.overlong ? n + 16 : n;
    bytes frame(frame_header + n, 0);
    frame[0] = fl.corrupt ? 0x00 : 0xAA;
    // The payload length follows the same declared + 3 rule that on_frame checks on commands.
    set_le16(&frame[2], static_cast<uint16_t>(declared + 3));
    frame[19] = seq;
    frame[20] = 0x12;
    set_be16(&frame[21], static_cast<uint16_t>(declared));
    std::memcpy(frame.data() + frame_header, reply.data(), n);
    emit_frame(frame, out);
}

void hid_link::emit_frame(const bytes &frame, link_output &out) {
    if (kind_ == hid_kind::whole) {
        bytes m(1 + whole_report, 0);
        m[0] = msg::in_report;
        // One input report carries the frame after the type byte and the report id, cut at 1092
        // bytes.
        std::memcpy(&m[2], frame.data(), std::min(frame.size(), whole_frame));
        out.messages.push_back(std::move(m));
        return;
    }
    size_t off = 0;
    // For example, a 100-byte frame goes out as 63 bytes with header 0xBF and then 37 bytes with
    // header 0x65. A 25-byte frame is one chunk with header 0xD9.
    do {
        size_t count = std::min(chunk_data, frame.size() - off);
        bytes report(small_report, 0);
        report[1] = static_cast<uint8_t>(count | (off == 0 ? first_flag : 0) |
                                         (off + count == frame.size() ? last_flag : 0));
        std::memcpy(&report[2], frame.data() + off, count);
        off += count;
        // Only the chunked kind sends input reports. Both chunked and feature kinds queue the
        // reports for feature reads.
        if (kind_ == hid_kind::chunked) {
            bytes m{msg::in_report};
            m.insert(m.end(), report.begin(), report.end());
            out.messages.push_back(std::move(m));
        }
        feature_queue_.push_back(std::move(report));
    } while (off < frame.size());
}

}  // namespace r5::vtoken
