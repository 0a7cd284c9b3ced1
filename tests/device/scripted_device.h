// A device interface on a private virtual bus, served by a thread of the
// test: every message a host connection sends is recorded and handed to the
// test's script, whose answers go back on the same connection. Lets a test
// control every byte a device class receives.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace r5::test {

using msg_bytes = std::vector<uint8_t>;

// Bus message types.
constexpr uint8_t bus_out_report = 0x01;
constexpr uint8_t bus_get_feature = 0x02;
constexpr uint8_t bus_get_caps = 0x03;
constexpr uint8_t bus_scsi = 0x04;
constexpr uint8_t bus_in_report = 0x81;
constexpr uint8_t bus_feature = 0x82;
constexpr uint8_t bus_caps = 0x83;
constexpr uint8_t bus_scsi_reply = 0x84;

class scripted_device {
public:
    // Answers to one message (each a whole bus message, type byte first);
    // an empty answer closes the connection.
    using script = std::function<std::vector<msg_bytes>(const msg_bytes &msg)>;

    // Creates the socket dir/name and starts serving.
    scripted_device(const std::string &dir, const std::string &name, script s);
    ~scripted_device();
    scripted_device(const scripted_device &) = delete;
    scripted_device &operator=(const scripted_device &) = delete;

    // Removes the socket file and closes every connection (an unplug).
    void unplug();
    // Every message received so far, in order.
    std::vector<msg_bytes> received() const;
    // Received messages of one type.
    std::vector<msg_bytes> received(uint8_t type) const;
    // Waits until at least count messages of the type have arrived (the
    // host's write returns before this thread has read the message); false
    // when they do not arrive within timeout_ms.
    bool wait_received(uint8_t type, size_t count, int timeout_ms = 10000) const;
    // Waits until at least count answers have been sent to the host.
    bool wait_sent(size_t count, int timeout_ms = 10000) const;
    const std::string &path() const { return path_; }

private:
    void serve();

    std::string path_;
    script script_;
    int listen_fd_ = -1;
    int stop_fd_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<msg_bytes> received_;
    size_t sent_ = 0;
};

// GET_CAPS answer with the given report lengths.
msg_bytes caps_answer(uint16_t output_len, uint16_t input_len, uint16_t feature_len);
// An IN_REPORT message carrying report (report id first).
msg_bytes in_report(const msg_bytes &report);

// A HID token stand-in: collects the chunked (65-byte) or whole (1093-byte)
// output reports of each frame, hands the frame to on_frame, and sends the
// frames on_frame returns as input reports (or keeps them for feature polls).
class hid_script {
public:
    enum class mode { chunked, whole, feature };
    using frame_handler = std::function<std::vector<msg_bytes>(const msg_bytes &frame)>;

    hid_script(mode m, frame_handler h, uint16_t output_len = 0);
    std::vector<msg_bytes> operator()(const msg_bytes &msg);

    // Splits a frame into 65-byte chunk reports (report id 0, header, data).
    static std::vector<msg_bytes> chunk_reports(const msg_bytes &frame);

private:
    mode mode_;
    frame_handler handler_;
    uint16_t output_len_;
    std::shared_ptr<msg_bytes> partial_ = std::make_shared<msg_bytes>();
    std::shared_ptr<std::deque<msg_bytes>> features_ = std::make_shared<std::deque<msg_bytes>>();
};

// A reply frame: marker 0xAA in byte 0, frame length (LE) = reply + 3,
// sequence, tag 0x12, reply length (BE), reply.
msg_bytes reply_frame(uint8_t seq, const msg_bytes &reply);

}  // namespace r5::test
