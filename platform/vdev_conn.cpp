// Message exchange on one SOCK_SEQPACKET connection of the virtual bus.
#include "platform/vdev_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/log.h"
#include "platform/vdev_bus.h"

namespace r5::platform::vdev {

// Returns a connection that has passed every bus trust check, or null with *error set by
// connect_interface.
std::unique_ptr<connection> connection::open(const std::string &dir, const std::string &name, int *error) {
    unique_fd fd = connect_interface(dir, name, error);
    if (!fd)
        return nullptr;
    return std::unique_ptr<connection>(new connection(std::move(fd), name));
}

// Only the first close is logged, so repeated failures on a dead connection stay quiet. Once
// closed, every send and receive fails at once.
void connection::mark_closed(const char *how) {
    if (!closed_)
        R5_LOG(1, "interface %s: %s", name_.c_str(), how);
    closed_ = true;
}

io_result connection::send(const uint8_t *msg, size_t len, uint32_t timeout_ms) {
    if (closed_)
        return io_result::failed;
    const deadline until(timeout_ms);
    for (;;) {
        // Any count short of len is a failure. MSG_NOSIGNAL makes a vanished peer return EPIPE
        // rather than raise SIGPIPE. MSG_DONTWAIT leaves all waiting to poll.
        const ssize_t n = ::send(fd_.get(), msg, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<size_t>(n) == len ? io_result::ok : io_result::failed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                mark_closed("the device closed the connection");
            else
                R5_LOG(1, "interface %s: send failed: %s", name_.c_str(), std::strerror(errno));
            return io_result::failed;
        }
        // A full socket buffer waits for POLLOUT against the one deadline set before the loop, so
        // retries never lengthen the total wait.
        switch (poll_until(fd_.get(), POLLOUT, until)) {
        case poll_outcome::ready: break;
        case poll_outcome::timeout:
            R5_LOG(2, "interface %s: no room to send within %u ms", name_.c_str(), timeout_ms);
            return io_result::timeout;
        case poll_outcome::failed: return io_result::failed;
        }
    }
}

// A bounded queue of input reports that arrived while another answer was awaited. At
// hid_kept_reports_max the oldest report is dropped to make room.
void connection::keep(std::vector<uint8_t> report) {
    if (kept_.size() >= hid_kept_reports_max)
        kept_.pop_front();
    kept_.push_back(std::move(report));
}

connection::got connection::receive_one(size_t report_max, uint8_t want, size_t max_body, uint8_t *type,
                                        std::vector<uint8_t> *body, bool *cut) {
    if (closed_)
        return got::closed;
    // Peeks one byte to learn the type and, through MSG_TRUNC, the full length, without consuming
    // the message.
    uint8_t first = 0;
    ssize_t full;
    do {
        // MSG_TRUNC makes the peek report the whole length of the message.
        full = recv(fd_.get(), &first, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (full < 0 && errno == EINTR);
    if (full < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return got::nothing;
        mark_closed(std::strerror(errno));
        return got::closed;
    }
    if (full == 0) {
        mark_closed("the device closed the connection");
        return got::closed;
    }

    // Only the awaited type or an input report is read past its type byte. Example: with want 0x05
    // and max_body 64, a 300-byte message of type 0x05 is read as 65 bytes and marked cut, and the
    // rest of the message is discarded. Because full is at least 1, limit is never 0.
    size_t limit = 1;  // stale or unknown messages: only their type is read
    if (first == want)
        limit = 1 + max_body;
    else if (first == msg_in_report)
        limit = 1 + report_max;
    limit = std::min(limit, static_cast<size_t>(full));

    std::vector<uint8_t> msg(limit);
    ssize_t n;
    do {
        n = recv(fd_.get(), msg.data(), msg.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A failed or empty read after a successful peek is taken as the end of the connection.
    if (n <= 0) {
        mark_closed("the device closed the connection");
        return got::closed;
    }
    // Any message longer than the bytes kept is flagged through *cut.
    msg.resize(static_cast<size_t>(n));
    *type = msg[0];
    body->assign(msg.begin() + 1, msg.end());
    *cut = static_cast<size_t>(full) > msg.size();
    return got::message;
}

// Consumes messages until one of the wanted type arrives. Input reports are queued through keep()
// for next_report(), and other types are dropped. Returns timeout when the deadline passes and
// failed once closed.
io_result connection::await(uint8_t type, size_t max_body, std::vector<uint8_t> *body, bool *cut,
                            uint32_t timeout_ms) {
    const deadline until(timeout_ms);
    for (;;) {
        uint8_t t = 0;
        std::vector<uint8_t> b;
        bool c = false;
        // Input reports are always read up to hid_report_max, whatever max_body the caller asks
        // for the awaited type.
        switch (receive_one(hid_report_max, type, max_body, &t, &b, &c)) {
        case got::closed: return io_result::failed;
        case got::message:
            if (t == type) {
                *body = std::move(b);
                *cut = c;
                return io_result::ok;
            }
            if (t == msg_in_report)
                keep(std::move(b));
            continue;
        // It polls only when the socket is empty; after each message it reads again at once.
        case got::nothing: break;
        }
        switch (poll_until(fd_.get(), POLLIN, until)) {
        case poll_outcome::ready: break;
        case poll_outcome::timeout:
            R5_LOG(2, "interface %s: no answer of type %02x within %u ms", name_.c_str(), type, timeout_ms);
            return io_result::timeout;
        case poll_outcome::failed: return io_result::failed;
        }
    }
}

// Queued reports are served first, oldest first, each trimmed to max_len. Otherwise it waits for a
// fresh report, and the cut flag of that report is not passed on.
io_result connection::next_report(size_t max_len, std::vector<uint8_t> *report, uint32_t timeout_ms) {
    if (!kept_.empty()) {
        *report = std::move(kept_.front());
        kept_.pop_front();
        if (report->size() > max_len)
            report->resize(max_len);
        return io_result::ok;
    }
    bool cut = false;
    return await(msg_in_report, max_len, report, &cut, timeout_ms);
}

// Drops the queued reports and every message waiting on the socket. With all limits at 0, each
// message is read only as far as its type byte. Returns false when the connection is closed.
bool connection::flush() {
    kept_.clear();
    for (;;) {
        uint8_t t = 0;
        std::vector<uint8_t> b;
        bool c = false;
        switch (receive_one(0, 0, 0, &t, &b, &c)) {
        case got::closed: return false;
        case got::nothing: return true;
        case got::message: break;
        }
    }
}

// Drains the socket without waiting. Input reports are queued in full up to hid_report_max, and
// anything else is dropped. Returns true once the socket is empty and false when closed.
bool connection::settle() {
    for (;;) {
        uint8_t t = 0;
        std::vector<uint8_t> b;
        bool c = false;
        switch (receive_one(hid_report_max, msg_in_report, hid_report_max, &t, &b, &c)) {
        case got::closed: return false;
        case got::nothing: return true;
        case got::message:
            if (t == msg_in_report)
                keep(std::move(b));
            break;
        }
    }
}

}  // namespace r5::platform::vdev
