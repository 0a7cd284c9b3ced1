// The disk side of a connection: SCSI requests carrying the command frame
// (FE 01 "GMCAPIDFS") and the reply frame (FE 02), INQUIRY, the
// maximum-transfer query (F9), control (FB), the bulk write and read-back
// (FF 01 / FF 02) and WRITE(10) / READ(10) on the virtual disk area.
#pragma once

#include "link.h"
#include "link_faults.h"
#include "token.h"

#include <optional>

namespace r5::vtoken {

class disk_link : public link {
public:
    disk_link(token &t, link_faults &faults);
    bool handle(const uint8_t *msg, size_t len, link_output &out) override;

    static constexpr size_t max_bulk = 32768;
    static constexpr size_t max_reply_data = 2046;

private:
    // Returns the SCSI status; fills data for a data-in request.
    uint8_t run(const uint8_t *cdb, bool data_in, uint32_t capacity, const uint8_t *data, size_t data_len,
                bytes &in, link_output &out, bool &answer);
    uint8_t send_frame(const uint8_t *data, size_t len);

    token &token_;
    link_faults &faults_;
    std::optional<bytes> pending_reply_;  // disk frame of the last command
    std::optional<bytes> bulk_;           // data of the last bulk write
};

}  // namespace r5::vtoken
