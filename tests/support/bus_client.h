// Test support: a raw client of the virtual device bus.
//
// Connects to one SOCK_SEQPACKET interface socket, sends whole messages and
// receives one message at a time with a time-out. Also builds the bus
// messages (output report, feature read, capability query, SCSI request) so
// tests can speak to a token byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace r5::test {

using bytes = std::vector<uint8_t>;

enum class recv_status { ok, timeout, closed, error };

class bus_client {
public:
    bus_client() = default;
    // Connects at once; check connected().
    explicit bus_client(const std::string &socket_path);

    bool connect(const std::string &socket_path);
    void close();
    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool send(const uint8_t *data, size_t len);
    bool send(const bytes &msg) { return send(msg.data(), msg.size()); }

    // Receives one message (at most 64 KiB) within timeout_ms.
    recv_status receive(bytes &out, int timeout_ms);
    // Receives one message; empty on time-out or a closed connection.
    bytes receive(int timeout_ms);
    // Waits up to timeout_ms for the peer to close; messages that arrive
    // first are discarded. True when the connection was closed.
    bool wait_closed(int timeout_ms);

private:
    r5::platform::unique_fd fd_;
};

// Bus message builders (little-endian integers, type byte first).
bytes msg_out_report(const bytes &report);                  // 0x01 + report
bytes msg_get_feature(uint8_t report_id, uint16_t length);  // 0x02
bytes msg_get_caps();                                       // 0x03
// 0x04: cdb (up to 16 bytes), direction 0 data-out / 1 data-in.
bytes msg_scsi(const bytes &cdb, uint8_t direction, uint32_t data_in_capacity, const bytes &data_out);

struct caps {
    uint16_t output_len = 0;
    uint16_t input_len = 0;
    uint16_t feature_len = 0;
};
// Sends GET_CAPS and parses the answer; false on any failure.
bool query_caps(bus_client &client, caps &out, int timeout_ms = 5000);

}  // namespace r5::test
