// What a connection's link does with one bus message: the HID links
// (chunked, whole-frame, feature-polled) and the disk link implement it.
#pragma once

#include "bytes.h"

#include <vector>

namespace r5::vtoken {

struct link_output {
    std::vector<bytes> messages;  // to send, in order
    unsigned delay_ms = 0;        // wait before sending them
    bool unplug = false;          // unplug the token instead of sending them
};

class link {
public:
    virtual ~link() = default;
    // Handles one message from the host. False: close the connection
    // (a message of a wrong type or size).
    virtual bool handle(const uint8_t *msg, size_t len, link_output &out) = 0;
};

// Bus message types.
namespace msg {
constexpr uint8_t out_report = 0x01;
constexpr uint8_t get_feature = 0x02;
constexpr uint8_t get_caps = 0x03;
constexpr uint8_t scsi = 0x04;
constexpr uint8_t in_report = 0x81;
constexpr uint8_t feature_answer = 0x82;
constexpr uint8_t caps_answer = 0x83;
constexpr uint8_t scsi_answer = 0x84;
}  // namespace msg

}  // namespace r5::vtoken
