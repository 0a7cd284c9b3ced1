// Raw SOCK_SEQPACKET client of the virtual device bus.
#include "bus_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace r5::test {

namespace {

// Receive buffer size; on a SOCK_SEQPACKET socket, recv drops whatever part of a longer message
// does not fit.
constexpr size_t max_message = 65536;

// The monotonic clock keeps deadlines unaffected by changes to the wall clock.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Low byte first, as the bus integers are little-endian.
void put_le16(bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

bus_client::bus_client(const std::string &socket_path) { connect(socket_path); }

bool bus_client::connect(const std::string &socket_path) {
    // Closing first means a failed connect leaves the client disconnected. The path must fit in
    // sun_path with its NUL, which memcpy copies too.
    close();
    sockaddr_un addr{};
    if (socket_path.size() >= sizeof(addr.sun_path))
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // A failed connect lets unique_fd close the socket, so fd_ is replaced only on success.
    // SOCK_CLOEXEC keeps the descriptor out of exec'd children.
    r5::platform::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return false;
    fd_ = std::move(fd);
    return true;
}

void bus_client::close() { fd_.reset(); }

bool bus_client::send(const uint8_t *data, size_t len) {
    if (!fd_)
        return false;
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. Anything
    // short of the full length counts as failure.
    ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
    return n >= 0 && static_cast<size_t>(n) == len;
}

recv_status bus_client::receive(bytes &out, int timeout_ms) {
    out.clear();
    if (!fd_)
        return recv_status::closed;
    // The deadline is fixed once, so EINTR retries do not stretch the wait. Clamping left to 0
    // makes an expired deadline poll once without blocking.
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left < 0)
            left = 0;
        pollfd p{fd_.get(), POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return recv_status::error;
        if (r == 0)
            return recv_status::timeout;
        // The buffer is grown to the maximum for recv, then cut to the received length.
        out.resize(max_message);
        ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.clear();
            // A reset is reported as closed, like the orderly end where recv returns 0.
            return errno == ECONNRESET ? recv_status::closed : recv_status::error;
        }
        if (n == 0) {
            out.clear();
            return recv_status::closed;
        }
        out.resize(static_cast<size_t>(n));
        return recv_status::ok;
    }
}

bytes bus_client::receive(int timeout_ms) {
    bytes out;
    if (receive(out, timeout_ms) != recv_status::ok)
        out.clear();
    return out;
}

// Messages are discarded until the connection closes or errs, which both count as closed, or until
// the shared deadline passes.
bool bus_client::wait_closed(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0)
            return false;
        bytes msg;
        recv_status st = receive(msg, left);
        if (st == recv_status::closed || st == recv_status::error)
            return true;
        if (st == recv_status::timeout)
            return false;
    }
}

bytes msg_out_report(const bytes &report) {
    bytes m;
    m.reserve(report.size() + 1);
    m.push_back(0x01);
    m.insert(m.end(), report.begin(), report.end());
    return m;
}

bytes msg_get_feature(uint8_t report_id, uint16_t length) {
    bytes m{0x02, report_id};
    put_le16(m, length);
    return m;
}

bytes msg_get_caps() { return bytes{0x03}; }

// Layout: type byte, a 16-byte zero-padded cdb, the cdb length, direction, a 4-byte little-endian
// data-in capacity, then data_out. A 6-byte cdb with 512 data-out bytes gives 1+16+2+4+512 = 535
// bytes, with 6 at index 17 and data from index 23. A longer cdb is cut to 16 bytes.
bytes msg_scsi(const bytes &cdb, uint8_t direction, uint32_t data_in_capacity, const bytes &data_out) {
    constexpr size_t cdb_field = 16;
    size_t n = cdb.size() < cdb_field ? cdb.size() : cdb_field;
    bytes m(1 + cdb_field + 2 + 4 + data_out.size(), 0);
    m[0] = 0x04;
    std::memcpy(&m[1], cdb.data(), n);
    m[1 + cdb_field] = static_cast<uint8_t>(n);
    m[2 + cdb_field] = direction;
    for (size_t i = 0; i < 4; ++i)
        m[3 + cdb_field + i] = static_cast<uint8_t>(data_in_capacity >> (8 * i));
    if (!data_out.empty())
        std::memcpy(&m[7 + cdb_field], data_out.data(), data_out.size());
    return m;
}

bool query_caps(bus_client &client, caps &out, int timeout_ms) {
    if (!client.send(msg_get_caps()))
        return false;
    // One deadline covers the skipped messages too. The reply must be exactly 7 bytes: its type
    // byte, then the output, input and feature lengths as little-endian 16-bit values. Any receive
    // failure, time-out included, returns false with out untouched.
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0)
            return false;
        bytes msg;
        if (client.receive(msg, left) != recv_status::ok)
            return false;
        if (msg.empty() || msg[0] != 0x83)
            continue;  // an input report that came first
        if (msg.size() != 7)
            return false;
        out.output_len = static_cast<uint16_t>(msg[1] | (msg[2] << 8));
        out.input_len = static_cast<uint16_t>(msg[3] | (msg[4] << 8));
        out.feature_len = static_cast<uint16_t>(msg[5] | (msg[6] << 8));
        return true;
    }
}

}  // namespace r5::test
