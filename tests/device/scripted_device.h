// A device interface of an in-process back end played by the test's
// script: every request a host connection makes is recorded as the bus
// message it would be on the virtual device bus (type byte first) and
// handed to the script, whose answers (bus messages as well) go back to
// that connection. Lets a test control every byte a device class receives,
// without sockets or threads.
//
// What the answers mean, as on the bus: input reports (0x81) are queued for
// the connection's reads; a feature read (0x02) takes the first 0x82 answer,
// a capability query (0x03) the first 0x83, a SCSI request (0x04) the first
// 0x84; no such answer is a time-out (at once: nothing can come later); an
// empty answer closes the connection (the request that got it fails when
// it waits for an answer, every later one fails). A name that contains
// "hid" is a HID interface, any other a disk interface.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inproc_backend.h"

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

    // Adds the interface name to backend.
    scripted_device(std::shared_ptr<platform::inproc_backend> backend, const std::string &name, script s);
    // Removes the interface (an unplug).
    ~scripted_device();
    scripted_device(const scripted_device &) = delete;
    scripted_device &operator=(const scripted_device &) = delete;

    // Plays the I/O service of backend instead of an interface: each request
    // message is recorded and answered by the script's first answer, which
    // must have the request's size; no answer or an empty one fails the
    // exchange.
    static std::unique_ptr<scripted_device> io_service(std::shared_ptr<platform::inproc_backend> backend,
                                                       script s);

    // Removes the interface; open connections fail from then on.
    void unplug();
    // Whether requests are recorded (on at first); a long fuzz run turns it
    // off, since the record would grow without end.
    void set_recording(bool on);
    // Every message received so far, in order.
    std::vector<msg_bytes> received() const;
    // Received messages of one type.
    std::vector<msg_bytes> received(uint8_t type) const;
    // Whether at least count messages of the type have arrived (every
    // request is handled before the host's call returns).
    bool wait_received(uint8_t type, size_t count) const;
    // Whether at least count answers have been sent to the host.
    bool wait_sent(size_t count) const;
    const std::string &path() const { return name_; }

    // Records one request and returns the script's answers up to the
    // first empty one; *closed tells whether there was one.
    std::vector<msg_bytes> exchange(const msg_bytes &msg, bool *closed);

private:
    scripted_device(std::shared_ptr<platform::inproc_backend> backend, script s);

    std::shared_ptr<platform::inproc_backend> backend_;
    std::string name_;
    script script_;
    mutable std::mutex mutex_;
    std::vector<msg_bytes> received_;
    bool recording_ = true;
    size_t sent_ = 0;
    bool service_ = false;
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
