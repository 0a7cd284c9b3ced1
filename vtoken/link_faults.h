// Faults the control socket arms for the next replies (dropped, delayed,
// preceded by a stale frame, without their marker, declaring too many
// bytes, or the token unplugging in place of the reply), faults aimed at
// the k-th reply from now, the transcript of received commands, and the
// link model's report interval. Shared by every connection; thread-safe.
//
// Replies are counted as the links produce them, over every connection and
// interface: each command's reply (HID frame or disk reply frame) is one.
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
    bool unplug = false;  // the token unplugs instead of sending the reply
};

enum class fault_kind { drop, delay, stale, corrupt, overlong, unplug };

// Most aimed faults waiting at once.
constexpr size_t max_aimed_faults = 64;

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
    // Arms the fault (with its count or milliseconds) when the k-th reply
    // from now (k >= 1) is produced, so that it applies to that reply.
    // False when too many are waiting.
    bool aim(unsigned k, fault_kind kind, unsigned value);
    // Cancels every armed and aimed fault.
    void clear();

    void record(const uint8_t *cmd, size_t len);
    void transcript_on();
    void transcript_off();
    std::vector<std::string> transcript();

    unsigned interval_us() const { return interval_us_; }

private:
    struct aimed {
        unsigned countdown;  // replies still to come before this one applies
        fault_kind kind;
        unsigned value;
    };

    // Sets one of the fault counters below under the lock.
    void arm(unsigned &fault, unsigned value);
    // The same, with the lock held.
    void arm_locked(fault_kind kind, unsigned value);

    std::mutex mu_;
    unsigned drop_ = 0;
    unsigned delay_ms_ = 0;
    unsigned stale_ = 0;
    unsigned corrupt_ = 0;
    unsigned overlong_ = 0;
    bool unplug_ = false;
    std::vector<aimed> aimed_;
    bool recording_ = false;
    std::vector<std::string> transcript_;
    const unsigned interval_us_;
};

}  // namespace r5::vtoken
