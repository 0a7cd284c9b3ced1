// One connection to an interface of the virtual device bus: sends request
// messages and receives answers and input reports, each bounded in length
// and in time.
//
// Input reports (0x81) that arrive while an answer is awaited are kept, in
// order, for the next report read; at most hid_kept_reports_max of them
// (the oldest is dropped beyond that, as a full HID input queue would).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_port.h"
#include "platform/unique_fd.h"

namespace r5::platform::vdev {

enum message_type : uint8_t {
    msg_out_report = 0x01,
    msg_get_feature = 0x02,
    msg_get_caps = 0x03,
    msg_scsi = 0x04,
    msg_in_report = 0x81,
    msg_feature = 0x82,
    msg_caps = 0x83,
    msg_scsi_reply = 0x84,
};

class connection {
public:
    // Connects to the named interface of the bus directory dir (see
    // vdev_bus.h for the checks); null with *error set on failure.
    static std::unique_ptr<connection> open(const std::string &dir, const std::string &name, int *error);
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // Sends one whole message, waiting for room up to the time-out.
    io_result send(const uint8_t *msg, size_t len, uint32_t timeout_ms);

    // Receives the next message of the given answer type into *body (the
    // bytes after the type, at most max_body of them; *cut tells whether the
    // answer was longer). Input reports that come first are kept; messages
    // of any other type are stale answers and are discarded.
    io_result await(uint8_t type, size_t max_body, std::vector<uint8_t> *body, bool *cut,
                    uint32_t timeout_ms);

    // The next input report (the bytes after the type, at most max_len).
    io_result next_report(size_t max_len, std::vector<uint8_t> *report, uint32_t timeout_ms);

    // Discards kept reports and everything already waiting, without
    // blocking. False when the connection is closed.
    bool flush();

    // Moves input reports already waiting to the kept queue and discards
    // stale answers, without blocking, so a request's answer is not
    // confused with one of an abandoned exchange. False when closed.
    bool settle();

    size_t kept_count() const { return kept_.size(); }

private:
    connection(unique_fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
    void mark_closed(const char *how);

    enum class got { message, nothing, closed };
    // Receives one waiting message without blocking; *type receives its
    // type, *body up to max_body bytes after it.
    got receive_one(size_t report_max, uint8_t want, size_t max_body, uint8_t *type,
                    std::vector<uint8_t> *body, bool *cut);
    void keep(std::vector<uint8_t> report);

    unique_fd fd_;
    std::string name_;  // for diagnostics
    bool closed_ = false;
    std::deque<std::vector<uint8_t>> kept_;
};

}  // namespace r5::platform::vdev
