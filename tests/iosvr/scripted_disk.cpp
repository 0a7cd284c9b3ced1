// A scripted disk interface on the virtual device bus.
#include "scripted_disk.h"

#include "seqpacket_listener.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace r5::test {

namespace {
// Message type bytes; each reply sets the high bit of the request type (0x83, 0x84).
constexpr uint8_t msg_caps = 0x03;
constexpr uint8_t msg_scsi = 0x04;
// Type byte, 16-byte CDB area, CDB length, direction and 4-byte capacity make 23 bytes; data-out
// bytes follow.
constexpr size_t scsi_head = 1 + 16 + 1 + 1 + 4;
}  // namespace

scripted_disk::scripted_disk(const std::string &bus_dir, const std::string &name, script answer)
    : path_(bus_dir + "/" + name), answer_(std::move(answer)) {
    listen_fd_ = listen_seqpacket(path_, 16, "scripted disk");
    wake_ = make_wake_pipe("scripted disk");
    // The listener and the wake pipe must exist before the thread starts, because serve polls both
    // at once.
    thread_ = std::thread([this] { serve(); });
}

scripted_disk::~scripted_disk() {
    char b = 'q';
    if (::write(wake_.write_end.get(), &b, 1) != 1)
        std::abort();
    thread_.join();
    ::unlink(path_.c_str());
}

std::vector<scsi_request> scripted_disk::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy under the lock, because the serving thread may append while the test reads.
    return requests_;
}

void scripted_disk::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.clear();
}

// Reads one message from fd and answers it; false when the connection ends.
bool scripted_disk::answer_one(int fd) {
    std::vector<uint8_t> msg(70000);
    // On SOCK_SEQPACKET, one recv gets one record; 0 or a negative value means the peer closed or
    // an error occurred.
    ssize_t n = ::recv(fd, msg.data(), msg.size(), 0);
    if (n <= 0)
        return false;
    msg.resize(static_cast<size_t>(n));
    if (msg[0] == msg_caps) {
        // Only the first byte is set (0x83); the other six are zero.
        const uint8_t caps[7] = {0x83};
        return ::send(fd, caps, sizeof caps, MSG_NOSIGNAL) == sizeof caps;
    }
    // A wrong type, a short header or a CDB length outside 1..16 closes the client without a
    // reply.
    if (msg[0] != msg_scsi || msg.size() < scsi_head || msg[17] == 0 || msg[17] > 16)
        return false;
    scsi_request req;
    req.cdb.assign(msg.begin() + 1, msg.begin() + 1 + msg[17]);
    req.data_in = msg[18] == 1;
    // Bytes 19..22 are little-endian; for example, 00 02 00 00 gives 512.
    req.capacity = static_cast<uint32_t>(msg[19]) | static_cast<uint32_t>(msg[20]) << 8 |
                   static_cast<uint32_t>(msg[21]) << 16 | static_cast<uint32_t>(msg[22]) << 24;
    req.data_out.assign(msg.begin() + scsi_head, msg.end());
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The request is recorded before the script runs, so dropped requests still appear in
        // requests().
        requests_.push_back(req);
    }
    scsi_answer a = answer_(req);
    if (a.drop_connection)
        return false;
    // The reply is 0x84, then the status, then any data-in bytes.
    std::vector<uint8_t> rep = {0x84, a.status};
    rep.insert(rep.end(), a.data_in.begin(), a.data_in.end());
    return ::send(fd, rep.data(), rep.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rep.size());
}

void scripted_disk::serve() {
    std::vector<platform::unique_fd> clients;
    for (;;) {
        // fds[0] is the wake pipe, fds[1] the listener, and fds[2 + i] is clients[i].
        std::vector<pollfd> fds = {{wake_.read_end.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
        for (const platform::unique_fd &c : clients)
            fds.push_back({c.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Leaving the loop destroys clients, which closes every connection.
        if (fds[0].revents != 0)
            break;
        // A client whose exchange failed is closed: it is not kept.
        std::vector<platform::unique_fd> kept;
        for (size_t i = 2; i < fds.size(); ++i) {
            // Clients without events are kept untouched; a failed exchange drops the client, and
            // its unique_fd closes it.
            if (fds[i].revents == 0 || answer_one(fds[i].fd))
                kept.push_back(std::move(clients[i - 2]));
        }
        // A new connection is accepted after the answers, so it joins the poll set on the next
        // round.
        if (fds[1].revents & POLLIN) {
            platform::unique_fd c(::accept(listen_fd_.get(), nullptr, nullptr));
            if (c)
                kept.push_back(std::move(c));
        }
        clients = std::move(kept);
    }
}

}  // namespace r5::test
