// The scripted token's server thread, HID framing and default replies.
#include "script_token.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>

namespace r5::test {

namespace {

constexpr uint8_t msg_out_report = 0x01;
constexpr uint8_t msg_get_feature = 0x02;
constexpr uint8_t msg_get_caps = 0x03;
constexpr uint8_t msg_in_report = 0x81;
constexpr uint8_t msg_feature = 0x82;
constexpr uint8_t msg_caps = 0x83;
constexpr size_t report_len = 65;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void push_be16(bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

bool send_msg(int fd, const bytes &msg) {
    return ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

}  // namespace

apdu parse_apdu(const bytes &raw) {
    apdu a;
    a.raw = raw;
    if (raw.size() < 4)
        return a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    if (raw.size() == 4)
        return a;
    if (raw[4] == 0 && raw.size() >= 7) {
        a.extended = true;
        if (raw.size() == 7) {  // case 2
            a.le = be16(&raw[5]);
            a.has_le = true;
            return a;
        }
        const size_t lc = be16(&raw[5]);
        const size_t end = std::min(raw.size(), 7 + lc);
        a.data.assign(raw.begin() + 7, raw.begin() + static_cast<std::ptrdiff_t>(end));
        if (raw.size() == 7 + lc + 2) {
            a.le = be16(&raw[7 + lc]);
            a.has_le = true;
        }
        return a;
    }
    if (raw.size() == 5) {
        a.le = raw[4];
        a.has_le = true;
        return a;
    }
    const size_t lc = raw[4];
    const size_t end = std::min(raw.size(), 5 + lc);
    a.data.assign(raw.begin() + 5, raw.begin() + static_cast<std::ptrdiff_t>(end));
    return a;
}

reply ok_reply(const bytes &data) {
    reply r;
    r.body = data;
    r.body.push_back(0x90);
    r.body.push_back(0x00);
    return r;
}

reply sw_reply(uint16_t sw) {
    reply r;
    r.body = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
    return r;
}

script_token::script_token(const std::string &bus_dir, const std::string &serial) : serial_(serial) {
    std::string lower = serial;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    path_ = bus_dir + "/hid#vid_7d3e&pid_4e9d#" + lower;
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listen_fd_ < 0 || path_.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("script_token: no socket");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("script_token: bind failed for " + path_);
    if (::pipe(stop_pipe_) != 0)
        throw std::runtime_error("script_token: no pipe");
    thread_ = std::thread([this] { serve(); });
}

script_token::~script_token() {
    const char c = 'x';
    (void)!::write(stop_pipe_[1], &c, 1);
    if (thread_.joinable())
        thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::unlink(path_.c_str());
}

void script_token::set_handler(handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(h);
}

void script_token::set_oem(const bytes &oem, uint16_t sw) {
    std::lock_guard<std::mutex> lock(mutex_);
    oem_ = oem;
    oem_sw_ = sw;
}

void script_token::set_buffer_size(uint16_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_size_ = size;
}

void script_token::set_file_size(uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_size_ = size;
}

std::vector<apdu> script_token::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<apdu> script_token::commands(uint8_t ins) const {
    std::vector<apdu> out;
    for (const apdu &a : commands())
        if (a.ins == ins)
            out.push_back(a);
    return out;
}

void script_token::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

reply script_token::default_reply(const apdu &cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (cmd.ins) {
    case 0x04: {  // GetDevInfo
        bytes info(288, 0);
        info[0] = 1;
        std::memcpy(&info[4], "Scripted", 8);
        std::memcpy(&info[132], "Label", 5);
        std::memcpy(&info[164], serial_.data(), std::min<size_t>(serial_.size(), 32));
        info[196] = 2;  // hardware version 2.0
        info[224] = static_cast<uint8_t>(buffer_size_ >> 8);
        info[225] = static_cast<uint8_t>(buffer_size_);
        return ok_reply(info);
    }
    case 0x0A:  // ReadOemInfo
        if (oem_sw_ != 0x9000)
            return sw_reply(oem_sw_);
        return ok_reply(oem_);
    case 0x26: {  // OpenApplication
        const bool product = cmd.data == bytes{'Q', 'u', 'i', 'b', 'e', 'x', 'R', '5'};
        return ok_reply({0, 0, 0, 1, 0, 0, 0, 2, 0, static_cast<uint8_t>(product ? 0x11 : 0x22)});
    }
    case 0x42:  // OpenContainer
        return ok_reply({0x00, 0x05});
    case 0x12: {  // SetSessionKey(FromFile)
        const uint16_t id = next_key_id_++;
        return ok_reply({static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    }
    case 0x50: {  // GenRandom
        bytes r(cmd.le);
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = static_cast<uint8_t>(i * 13 + 1);
        return ok_reply(r);
    }
    case 0x36: {  // GetFileInfo
        bytes r;
        push_be16(r, file_size_ >> 16);
        push_be16(r, file_size_ & 0xFFFF);
        r.insert(r.end(), {0, 0, 0, 0x10, 0, 0, 0, 0x11});
        return ok_reply(r);
    }
    case 0x38:    // ReadFile
    case 0x54: {  // CryptReadFile
        const size_t n = cmd.data.size() >= 6 ? be16(&cmd.data[4]) : 0;
        return ok_reply(bytes(n, 0x5A));
    }
    case 0x14:  // GetPinInfo
        return ok_reply({6, 5, 1});
    case 0xA8:  // EncryptUpdate
    case 0xAA:  // EncryptFinal
    case 0xB0:  // DecryptUpdate
    case 0xB2:  // DecryptFinal
        return ok_reply(bytes(cmd.data.begin() + std::min<size_t>(6, cmd.data.size()), cmd.data.end()));
    case 0xBA:  // DigestFinal
        return ok_reply(bytes(20, 0xD1));
    case 0x60:  // GetAppExtenedInfo
        return ok_reply({1, 2, 3, 4, 0x78, 0x56, 0x34, 0x12});
    default:
        return ok_reply();
    }
}

void script_token::serve() {
    std::map<int, bytes> clients;  // fd -> frame being assembled
    for (;;) {
        std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto &c : clients)
            fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0)
                clients[fd] = bytes();
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            bytes msg(2048);
            const ssize_t n = ::recv(fds[i].fd, msg.data(), msg.size(), 0);
            if (n <= 0) {
                ::close(fds[i].fd);
                clients.erase(fds[i].fd);
                continue;
            }
            msg.resize(static_cast<size_t>(n));
            if (!handle_message(fds[i].fd, msg, clients[fds[i].fd])) {
                ::close(fds[i].fd);
                clients.erase(fds[i].fd);
            }
        }
    }
    for (const auto &c : clients)
        ::close(c.first);
}

bool script_token::handle_message(int fd, const bytes &msg, bytes &assembly) {
    switch (msg[0]) {
    case msg_get_caps:
        return send_msg(fd, {msg_caps, report_len, 0, report_len, 0, report_len, 0});
    case msg_get_feature: {
        bytes answer = {msg_feature};
        std::lock_guard<std::mutex> lock(mutex_);
        if (feature_queue_.empty()) {
            answer.resize(1 + report_len, 0);
        } else {
            answer.insert(answer.end(), feature_queue_.front().begin(), feature_queue_.front().end());
            feature_queue_.erase(feature_queue_.begin());
        }
        return send_msg(fd, answer);
    }
    case msg_out_report: {
        if (msg.size() != 1 + report_len)
            return false;
        const uint8_t header = msg[2];
        if (header & 0x80)
            assembly.clear();
        const size_t count = header & 0x3F;
        assembly.insert(assembly.end(), msg.begin() + 3, msg.begin() + 3 + static_cast<std::ptrdiff_t>(count));
        if (header & 0x40) {
            answer_frame(fd, assembly);
            assembly.clear();
        }
        return true;
    }
    default:
        return false;
    }
}

void script_token::answer_frame(int fd, const bytes &frame) {
    if (frame.size() < 23)
        return;
    const size_t cmd_len = be16(&frame[21]);
    const bytes raw(frame.begin() + 23, frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), 23 + cmd_len)));
    const apdu cmd = parse_apdu(raw);
    handler h;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(cmd);
        feature_queue_.clear();
        h = handler_;
    }
    std::optional<reply> scripted;
    if (h)
        scripted = h(cmd);
    const reply r = scripted ? *scripted : default_reply(cmd);
    if (r.drop)
        return;
    bytes out(23, 0);
    out[0] = 0xAA;
    const size_t n = r.body.size();
    out[2] = static_cast<uint8_t>((n + 3) & 0xFF);
    out[3] = static_cast<uint8_t>((n + 3) >> 8);
    out[19] = frame[19];
    out[20] = 0x12;
    out[21] = static_cast<uint8_t>(n >> 8);
    out[22] = static_cast<uint8_t>(n);
    out.insert(out.end(), r.body.begin(), r.body.end());
    for (size_t pos = 0; pos < out.size(); pos += 63) {
        const size_t count = std::min<size_t>(63, out.size() - pos);
        bytes report(1 + report_len, 0);
        report[0] = msg_in_report;
        report[2] = static_cast<uint8_t>(count | (pos == 0 ? 0x80 : 0) | (pos + count == out.size() ? 0x40 : 0));
        std::memcpy(&report[3], &out[pos], count);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            feature_queue_.emplace_back(report.begin() + 1, report.end());
        }
        send_msg(fd, report);
    }
}

}  // namespace r5::test
