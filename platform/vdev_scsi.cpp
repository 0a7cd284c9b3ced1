// SCSI command blocks over the virtual device bus.
#include <cstring>

#include "platform/vdev_conn.h"
#include "platform/vdev_ports.h"

namespace r5::platform::vdev {

namespace {

constexpr size_t scsi_cdb_field = 16;
constexpr size_t scsi_head_len = 1 + scsi_cdb_field + 1 + 1 + 4;

class bus_scsi_port final : public scsi_port {
public:
    explicit bus_scsi_port(std::unique_ptr<connection> conn) : conn_(std::move(conn)) {}

    scsi_result run(const uint8_t *cdb, size_t cdb_len, scsi_direction dir, uint8_t *data, size_t len,
                    uint32_t timeout_ms) override {
        scsi_result res;
        if (cdb == nullptr || cdb_len == 0 || cdb_len > scsi_cdb_field || len > scsi_data_max ||
            (len > 0 && data == nullptr))
            return res;
        const bool in = dir == scsi_direction::in;
        const uint32_t capacity = in ? static_cast<uint32_t>(len) : 0;

        std::vector<uint8_t> msg(scsi_head_len + (in ? 0 : len), 0);
        msg[0] = msg_scsi;
        std::memcpy(msg.data() + 1, cdb, cdb_len);
        msg[1 + scsi_cdb_field] = static_cast<uint8_t>(cdb_len);
        msg[2 + scsi_cdb_field] = in ? 1 : 0;
        for (size_t i = 0; i < 4; ++i)
            msg[3 + scsi_cdb_field + i] = static_cast<uint8_t>(capacity >> (8 * i));
        if (!in && len > 0)
            std::memcpy(msg.data() + scsi_head_len, data, len);

        // A late answer to an abandoned command must not pass for this one.
        if (!conn_->settle())
            return res;
        res.io = conn_->send(msg.data(), msg.size(), timeout_ms);
        if (res.io != io_result::ok)
            return res;

        std::vector<uint8_t> body;
        bool cut = false;
        res.io = conn_->await(msg_scsi_reply, 1 + capacity, &body, &cut, timeout_ms);
        if (res.io != io_result::ok)
            return res;
        if (body.empty()) {  // no status byte: not a valid answer
            res.io = io_result::failed;
            return res;
        }
        res.scsi_status = body[0];
        // Data beyond the capacity was cut when received; nothing more than
        // len bytes is ever stored.
        const size_t got = body.size() - 1;
        if (in) {
            if (got > 0)
                std::memcpy(data, body.data() + 1, got);
            res.moved = got;
        } else {
            res.moved = len;
        }
        return res;
    }

    // The bus has no media-change events to switch off.
    void disable_media_change() override {}

private:
    std::unique_ptr<connection> conn_;
};

}  // namespace

std::unique_ptr<scsi_port> make_scsi_port(std::unique_ptr<connection> conn) {
    return std::make_unique<bus_scsi_port>(std::move(conn));
}

}  // namespace r5::platform::vdev
