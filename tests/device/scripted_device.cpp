#include "scripted_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace r5::test {

scripted_device::scripted_device(const std::string &dir, const std::string &name, script s)
    : path_(dir + "/" + name), script_(std::move(s)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listen_fd_ < 0 || path_.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("scripted_device: socket");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe(stop_fd_) != 0)
        throw std::runtime_error("scripted_device: bind " + path_);
    thread_ = std::thread([this] { serve(); });
}

scripted_device::~scripted_device() {
    char q = 'q';
    if (::write(stop_fd_[1], &q, 1) != 1) {
        // the thread still ends when the pipe closes below
    }
    thread_.join();
    ::close(stop_fd_[0]);
    ::close(stop_fd_[1]);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

void scripted_device::unplug() {
    char u = 'u';
    if (::write(stop_fd_[1], &u, 1) != 1)
        return;
    // Wait until the server has removed the socket.
    for (int i = 0; i < 2000 && ::access(path_.c_str(), F_OK) == 0; ++i)
        ::usleep(1000);
}

std::vector<msg_bytes> scripted_device::received() const {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
}

std::vector<msg_bytes> scripted_device::received(uint8_t type) const {
    std::vector<msg_bytes> out;
    for (const msg_bytes &m : received())
        if (!m.empty() && m[0] == type)
            out.push_back(m);
    return out;
}

bool scripted_device::wait_received(uint8_t type, size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mutex_);
    auto enough = [&] {
        size_t n = 0;
        for (const msg_bytes &m : received_)
            if (!m.empty() && m[0] == type)
                ++n;
        return n >= count;
    };
    return arrived_.wait_for(g, std::chrono::milliseconds(timeout_ms), enough);
}

bool scripted_device::wait_sent(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mutex_);
    return arrived_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return sent_ >= count; });
}

void scripted_device::serve() {
    std::vector<int> conns;
    std::vector<uint8_t> buf(70000);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stop_fd_[0], POLLIN, 0});
        if (listen_fd_ >= 0)
            fds.push_back({listen_fd_, POLLIN, 0});
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            char cmd = 0;
            if (::read(stop_fd_[0], &cmd, 1) != 1 || cmd == 'q')
                break;
            for (int c : conns)
                ::close(c);
            conns.clear();
            ::close(listen_fd_);
            ::unlink(path_.c_str());
            listen_fd_ = -1;
            continue;
        }
        size_t first_conn = 1;
        if (listen_fd_ >= 0) {
            first_conn = 2;
            if (fds[1].revents & POLLIN) {
                int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    conns.push_back(c);
            }
        }
        std::vector<int> keep;
        for (size_t i = first_conn; i < fds.size(); ++i) {
            int c = fds[i].fd;
            if (fds[i].revents == 0) {
                keep.push_back(c);
                continue;
            }
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ::close(c);
                continue;
            }
            msg_bytes msg(buf.begin(), buf.begin() + n);
            {
                std::lock_guard<std::mutex> g(mutex_);
                received_.push_back(msg);
            }
            arrived_.notify_all();
            bool ok = true;
            for (const msg_bytes &answer : script_(msg)) {
                // An empty answer closes the connection, as a device that
                // rejects a message does.
                ok = ok && !answer.empty() &&
                     ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(answer.size());
                if (ok) {
                    std::lock_guard<std::mutex> g(mutex_);
                    ++sent_;
                }
                arrived_.notify_all();
            }
            if (ok)
                keep.push_back(c);
            else
                ::close(c);
        }
        // Connections accepted in this round were pushed to conns after fds
        // was built; keep them.
        for (size_t i = fds.size() - first_conn; i < conns.size(); ++i)
            keep.push_back(conns[i]);
        conns = keep;
    }
    for (int c : conns)
        ::close(c);
}

msg_bytes caps_answer(uint16_t output_len, uint16_t input_len, uint16_t feature_len) {
    return {bus_caps,
            static_cast<uint8_t>(output_len),  static_cast<uint8_t>(output_len >> 8),
            static_cast<uint8_t>(input_len),   static_cast<uint8_t>(input_len >> 8),
            static_cast<uint8_t>(feature_len), static_cast<uint8_t>(feature_len >> 8)};
}

msg_bytes in_report(const msg_bytes &report) {
    msg_bytes m{bus_in_report};
    m.insert(m.end(), report.begin(), report.end());
    return m;
}

msg_bytes reply_frame(uint8_t seq, const msg_bytes &reply) {
    msg_bytes f(23 + reply.size(), 0);
    f[0] = 0xAA;
    size_t flen = reply.size() + 3;
    f[2] = static_cast<uint8_t>(flen);
    f[3] = static_cast<uint8_t>(flen >> 8);
    f[19] = seq;
    f[20] = 0x12;
    f[21] = static_cast<uint8_t>(reply.size() >> 8);
    f[22] = static_cast<uint8_t>(reply.size());
    std::memcpy(f.data() + 23, reply.data(), reply.size());
    return f;
}

hid_script::hid_script(mode m, frame_handler h, uint16_t output_len)
    : mode_(m), handler_(std::move(h)), output_len_(output_len) {
    if (output_len_ == 0)
        output_len_ = m == mode::whole ? 1093 : 65;
}

std::vector<msg_bytes> hid_script::chunk_reports(const msg_bytes &frame) {
    std::vector<msg_bytes> out;
    size_t off = 0;
    do {
        size_t n = std::min<size_t>(63, frame.size() - off);
        msg_bytes r(65, 0);
        r[1] = static_cast<uint8_t>(n);
        if (off == 0)
            r[1] |= 0x80;
        if (off + n >= frame.size())
            r[1] |= 0x40;
        std::memcpy(r.data() + 2, frame.data() + off, n);
        out.push_back(r);
        off += n;
    } while (off < frame.size());
    return out;
}

std::vector<msg_bytes> hid_script::operator()(const msg_bytes &msg) {
    std::vector<msg_bytes> answers;
    if (msg.empty())
        return answers;
    if (msg[0] == bus_get_caps)
        return {caps_answer(output_len_, output_len_, 65)};
    if (msg[0] == bus_get_feature) {
        msg_bytes rep(65, 0);
        if (!features_->empty()) {
            rep = features_->front();
            features_->pop_front();
        }
        msg_bytes m{bus_feature};
        m.insert(m.end(), rep.begin(), rep.end());
        return {m};
    }
    if (msg[0] != bus_out_report)
        return answers;
    std::vector<msg_bytes> frames;
    if (mode_ == mode::whole) {
        frames = handler_(msg_bytes(msg.begin() + 2, msg.end()));
    } else {
        if (msg.size() < 66)
            return answers;
        uint8_t header = msg[2];
        size_t n = header & 0x3F;
        if (header & 0x80)
            partial_->clear();
        partial_->insert(partial_->end(), msg.begin() + 3, msg.begin() + 3 + n);
        if (!(header & 0x40))
            return answers;
        frames = handler_(*partial_);
        partial_->clear();
    }
    for (const msg_bytes &f : frames) {
        if (mode_ == mode::whole) {
            msg_bytes rep(1093, 0);
            std::memcpy(rep.data() + 1, f.data(), std::min<size_t>(f.size(), 1092));
            answers.push_back(in_report(rep));
        } else {
            for (const msg_bytes &r : chunk_reports(f)) {
                if (mode_ == mode::feature)
                    features_->push_back(r);
                else
                    answers.push_back(in_report(r));
            }
        }
    }
    return answers;
}

}  // namespace r5::test
