// The HID side of a connection: output reports in, reply frames out.
//
// chunked: 65-byte reports carrying 63-byte chunks; replies go out as input
//          reports and are also kept for feature-report polling.
// whole:   1093-byte reports carrying a whole frame each.
// feature: 65-byte output reports; replies only through feature reports.
#pragma once

#include "link.h"
#include "link_faults.h"
#include "token.h"

#include <deque>

namespace r5::vtoken {

enum class hid_kind { chunked, whole, feature };

class hid_link : public link {
public:
    hid_link(token &t, link_faults &faults, hid_kind kind);
    bool handle(const uint8_t *msg, size_t len, link_output &out) override;

    // Bounds of the frames.
    static constexpr size_t max_assembled = 2048;
    static constexpr size_t chunk_data = 63;
    static constexpr size_t whole_frame = 1092;
    static constexpr size_t max_frame_length = 1092;  // bytes 2-3 of a reply frame

private:
    void on_chunk(const uint8_t *report, link_output &out);
    void on_frame(const uint8_t *frame, size_t len, link_output &out);
    void send_reply(uint8_t seq, const bytes &reply, link_output &out);
    void emit_frame(const bytes &frame, link_output &out);
    size_t report_len() const;

    token &token_;
    link_faults &faults_;
    hid_kind kind_;
    bytes assembly_;
    bool assembling_ = false;
    bool discarding_ = false;
    std::deque<bytes> feature_queue_;  // 65-byte reports, report id first
};

}  // namespace r5::vtoken
