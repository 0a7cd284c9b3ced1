// A scripted HID token of an in-process back end. It reassembles the
// 65-byte chunk reports of each command frame, records the command, asks
// the test's handler for the reply and sends the reply frame back as chunk
// input reports (also kept for feature polling). A default personality
// answers every command the layer sends, so a test scripts only the
// commands it is about.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/inproc_backend.h"

namespace r5::test {

using bytes = std::vector<uint8_t>;

// A command as the token sees it.
struct apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    bool extended = false;
    bytes data;
    uint32_t le = 0;
    bool has_le = false;
    bytes raw;
};
apdu parse_apdu(bytes raw);

// What the token does with one command.
struct reply {
    bytes body;         // reply data followed by SW1 SW2
    bool drop = false;  // send nothing
};
reply ok_reply(bytes data = {});
reply sw_reply(uint16_t sw);

class script_token {
public:
    using handler = std::function<std::optional<reply>(const apdu &)>;

    // How frames travel: in 65-byte chunk reports (also kept for feature
    // polling), or one whole frame in each 1093-byte report.
    enum class reports { chunked, whole };

    // Adds the token's HID interface to backend; removed on destruction.
    script_token(std::shared_ptr<platform::inproc_backend> backend, const std::string &serial,
                 reports kind = reports::chunked);
    ~script_token();
    script_token(const script_token &) = delete;
    script_token &operator=(const script_token &) = delete;

    // The test's handler; returning nullopt falls back to the default reply.
    void set_handler(handler h);
    // Personality of the default replies.
    void set_oem(const bytes &oem, uint16_t sw = 0x9000);
    void set_buffer_size(uint16_t size);
    void set_file_size(uint32_t size);

    // Whether commands are recorded (on at first); a long fuzz run turns it
    // off, since the record would grow without end.
    void set_recording(bool on);
    std::vector<apdu> commands() const;
    std::vector<apdu> commands(uint8_t ins) const;
    void clear();

    const std::string &serial() const { return serial_; }
    // The interface's path.
    const std::string &path() const { return path_; }
    reply default_reply(const apdu &cmd);

private:
    // One output report (report id first) of a connection whose frame so far
    // is assembly; input reports sent in answer go to *answer.
    bool on_report(const uint8_t *report, size_t len, bytes &assembly, std::vector<bytes> *answer);
    void answer_frame(const uint8_t *frame, size_t len, std::vector<bytes> *answer);

    std::shared_ptr<platform::inproc_backend> backend_;
    reports kind_;
    std::string serial_;
    std::string path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const handler> handler_;  // shared: taking it allocates nothing
    std::vector<apdu> commands_;
    bool recording_ = true;
    bytes oem_ = {'r', '5'};
    uint16_t oem_sw_ = 0x9000;
    uint16_t buffer_size_ = 1056;
    uint32_t file_size_ = 256;
    uint16_t next_key_id_ = 0x0100;
    std::vector<bytes> feature_queue_;
};

}  // namespace r5::test
