// HID reports over the virtual device bus.
#include <cstring>

#include "platform/vdev_conn.h"
#include "platform/vdev_ports.h"

namespace r5::platform::vdev {

namespace {

// Adapts hid_port onto one owned bus connection; every exchange is a message whose first byte is a
// message_type, followed by the payload.
class bus_hid_port final : public hid_port {
public:
    explicit bus_hid_port(std::unique_ptr<connection> conn) : conn_(std::move(conn)) {}

    io_result write_report(const uint8_t *report, size_t len, uint32_t timeout_ms) override {
        // The report goes out as one message of 1 + len bytes, so a 64-byte report becomes a
        // 65-byte message.
        if (report == nullptr || len == 0 || len > hid_report_max)
            return io_result::failed;
        std::vector<uint8_t> msg(1 + len);
        msg[0] = msg_out_report;
        std::memcpy(msg.data() + 1, report, len);
        return conn_->send(msg.data(), msg.size(), timeout_ms);
    }

    io_result read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        std::vector<uint8_t> report;
        // Passing cap as the length bound keeps the report within buf. Reports that the connection
        // kept while an earlier answer was awaited are returned first, in arrival order.
        const io_result r = conn_->next_report(cap, &report, timeout_ms);
        if (r != io_result::ok)
            return r;
        std::memcpy(buf, report.data(), report.size());
        *got = report.size();
        return io_result::ok;
    }

    bool flush_input() override { return conn_->flush(); }

    io_result get_feature(uint8_t report_id, uint8_t *buf, size_t cap, size_t *got,
                          uint32_t timeout_ms) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        // The length goes out low byte first: a cap of 300 becomes 0x2C, 0x01, and a cap of 100000
        // is lowered to 65535, sent as 0xFF, 0xFF.
        if (cap > 0xFFFF)
            cap = 0xFFFF;  // the request carries a 16-bit length
        // Settling first moves input reports that are already waiting to the kept queue, where
        // read_report still finds them. It also drops a late feature answer from an abandoned
        // exchange, so that answer cannot be taken for this one.
        if (!conn_->settle())
            return io_result::failed;
        const uint8_t msg[4] = {msg_get_feature, report_id, static_cast<uint8_t>(cap & 0xFF),
                                static_cast<uint8_t>(cap >> 8)};
        // One limit for the whole exchange, request and answer.
        const io_result sent = conn_->send(msg, sizeof msg, timeout_ms);
        if (sent != io_result::ok)
            return sent;
        std::vector<uint8_t> body;
        bool cut = false;
        // An answer longer than cap is cut to cap bytes and still counts as ok. Input reports
        // arriving before the answer are kept for read_report.
        const io_result r = conn_->await(msg_feature, cap, &body, &cut, timeout_ms);
        if (r != io_result::ok)
            return r;
        std::memcpy(buf, body.data(), body.size());
        *got = body.size();
        return io_result::ok;
    }

private:
    std::unique_ptr<connection> conn_;
};

}  // namespace

std::unique_ptr<hid_port> make_hid_port(std::unique_ptr<connection> conn) {
    return std::make_unique<bus_hid_port>(std::move(conn));
}

// Sends no settle before the request. The answer must be exactly six bytes: three 16-bit
// little-endian values, so 40 00 41 00 00 00 yields 64, 65 and 0, in that order.
bool query_caps(connection &conn, hid_report_lengths *out) {
    const uint8_t msg[1] = {msg_get_caps};
    if (conn.send(msg, sizeof msg, caps_timeout_ms) != io_result::ok)
        return false;
    std::vector<uint8_t> body;
    bool cut = false;
    if (conn.await(msg_caps, 6, &body, &cut, caps_timeout_ms) != io_result::ok)
        return false;
    // A short answer, or one longer than six bytes (reported through cut), gives false, and *out
    // is left untouched.
    if (body.size() != 6 || cut)
        return false;
    *out =
        hid_lengths(static_cast<size_t>(body[0] | body[1] << 8), static_cast<size_t>(body[2] | body[3] << 8),
                    static_cast<size_t>(body[4] | body[5] << 8));
    return true;
}

}  // namespace r5::platform::vdev
