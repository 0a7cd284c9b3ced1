// Test client of r5vtoken that speaks the wire formats directly: HID
// command frames cut into chunk reports (or whole-frame reports, or read
// back through feature reports) and disk frames in SCSI requests.
#pragma once

#include "bus_client.h"

#include <cstdint>
#include <string>

namespace r5::test {

enum class wire_kind { hid, hid_whole, hid_feature, disk };

// Encodes a command APDU. le < 0: no Le. Extended: 00 Lc(2) data Le(2);
// short: Lc(1) data Le(1).
bytes apdu_ext(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes &data, long le);
bytes apdu_short(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes &data, long le);

uint16_t sw_of(const bytes &reply);  // 0 when shorter than 2 bytes
bytes data_of(const bytes &reply);   // reply without SW1 SW2

// The HID command frame of a command with a sequence number.
bytes hid_command_frame(const bytes &cmd, uint8_t seq);
// Splits a frame into 65-byte chunk reports (report id 0 first).
std::vector<bytes> hid_chunks(const bytes &frame);

class wire_client {
public:
    wire_client(const std::string &socket_path, wire_kind kind);

    bool connected() const { return bus_.connected(); }
    bus_client &raw() { return bus_; }
    wire_kind kind() const { return kind_; }

    // One command: sends it and returns the reply (data, SW1, SW2); empty
    // when no well-formed reply came within timeout_ms. Replies with an
    // older sequence number are skipped (at most three frames read).
    bytes transmit(const bytes &cmd, int timeout_ms = 5000);

    // Frame level. send_command writes the frame of cmd with sequence seq.
    bool send_command(const bytes &cmd, uint8_t seq);
    // Reads one reply frame: for HID the whole frame from byte 0, for disk
    // the disk frame (0x12, length, payload). Empty on time-out or failure.
    bytes read_reply_frame(int timeout_ms = 5000);

    uint8_t next_seq();
    uint8_t last_seq() const { return seq_; }

private:
    bytes read_hid_frame(int timeout_ms);
    bytes read_feature_frame(int timeout_ms);

    bus_client bus_;
    wire_kind kind_;
    uint8_t seq_ = 0;
};

}  // namespace r5::test
