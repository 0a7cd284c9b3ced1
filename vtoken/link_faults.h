// Faults the control socket arms for the next replies (dropped, delayed,
// preceded by a stale frame, without their marker, declaring too many
// bytes), the transcript of received commands, and the link model's
// report interval. Shared by every connection; thread-safe.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace r5::vtoken {

struct reply_faults {
    bool drop = false;
    unsigned delay_ms = 0;
    bool stale = false;
    bool corrupt = false;
    bool overlong = false;
};

class link_faults {
public:
    explicit link_faults(unsigned report_interval_us) : interval_us_(report_interval_us) {}

    // Takes the faults for one reply. with_sequence: the reply travels in a
    // frame with a sequence number (HID), so a stale frame can precede it.
    reply_faults next_reply(bool with_sequence);

    void set_drop(unsigned n);
    void set_delay(unsigned ms);
    void set_stale(unsigned n);
    void set_corrupt(unsigned n);
    void set_overlong(unsigned n);

    void record(const uint8_t* cmd, size_t len);
    void transcript_on();
    void transcript_off();
    std::vector<std::string> transcript();

    unsigned interval_us() const { return interval_us_; }

private:
    // Sets one of the fault counters below under the lock.
    void arm(unsigned& fault, unsigned value);

    std::mutex mu_;
    unsigned drop_ = 0;
    unsigned delay_ms_ = 0;
    unsigned stale_ = 0;
    unsigned corrupt_ = 0;
    unsigned overlong_ = 0;
    bool recording_ = false;
    std::vector<std::string> transcript_;
    const unsigned interval_us_;
};

} // namespace r5::vtoken
