// Armed reply faults and the command transcript.
#include "link_faults.h"

namespace r5::vtoken {

namespace {
// The transcript keeps at most this many commands; older ones are dropped.
constexpr size_t max_transcript = 4096;

// Consumes one unit of a counted fault, returning true while any remain; with drop_ at 2, the next
// two replies are dropped and the third is not.
bool take(unsigned &counter) {
    if (counter == 0)
        return false;
    --counter;
    return true;
}
}  // namespace

// Every aimed entry counts down once per reply. An entry reaching zero is armed through arm_locked
// rather than arm, because arm would lock the non-recursive mu_ a second time and deadlock. For
// example, aim(1, drop, 1) gives a countdown of 1, which reaches 0 on the very next reply, so that
// reply is dropped.
reply_faults link_faults::next_reply(bool with_sequence) {
    std::lock_guard<std::mutex> lock(mu_);
    // Aimed faults due at this reply are armed first, so they apply to it.
    for (auto it = aimed_.begin(); it != aimed_.end();) {
        if (--it->countdown == 0) {
            arm_locked(it->kind, it->value);
            it = aimed_.erase(it);
        } else {
            ++it;
        }
    }
    reply_faults f;
    // Unplug and delay are one-shot: they are read for this reply and then reset. The other faults
    // are counts consumed one per reply.
    f.unplug = unplug_;
    unplug_ = false;
    f.drop = take(drop_);
    f.delay_ms = delay_ms_;
    delay_ms_ = 0;
    // The stale count is only consumed for replies that carry a sequence number, so it stays armed
    // on disk replies and waits for the next HID reply.
    if (with_sequence)
        f.stale = take(stale_);
    f.corrupt = take(corrupt_);
    f.overlong = take(overlong_);
    return f;
}

// Replaces the counter rather than adding to it, so set_drop(3) after set_drop(5) leaves 3.
void link_faults::arm(unsigned &fault, unsigned value) {
    std::lock_guard<std::mutex> lock(mu_);
    fault = value;
}

void link_faults::arm_locked(fault_kind kind, unsigned value) {
    switch (kind) {
    case fault_kind::drop: drop_ = value; break;
    case fault_kind::delay: delay_ms_ = value; break;
    case fault_kind::stale: stale_ = value; break;
    case fault_kind::corrupt: corrupt_ = value; break;
    case fault_kind::overlong: overlong_ = value; break;
    case fault_kind::unplug: unplug_ = true; break;
    }
}

// A k of 0 is refused because next_reply decrements before testing, so a countdown of 0 would wrap
// around instead of firing.
bool link_faults::aim(unsigned k, fault_kind kind, unsigned value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (k == 0 || aimed_.size() >= max_aimed_faults)
        return false;
    aimed_.push_back({k, kind, value});
    return true;
}

// Unplug is reset separately because it is a flag, not a counter.
void link_faults::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    aimed_.clear();
    drop_ = delay_ms_ = stale_ = corrupt_ = overlong_ = 0;
    unplug_ = false;
}

void link_faults::set_drop(unsigned n) { arm(drop_, n); }

void link_faults::set_delay(unsigned ms) { arm(delay_ms_, ms); }

void link_faults::set_stale(unsigned n) { arm(stale_, n); }

void link_faults::set_corrupt(unsigned n) { arm(corrupt_, n); }

void link_faults::set_overlong(unsigned n) { arm(overlong_, n); }

// When the transcript already holds 4096 commands, the oldest is erased from the front before the
// new one is stored as hex. Nothing is kept while recording is off.
void link_faults::record(const uint8_t *cmd, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!recording_)
        return;
    if (transcript_.size() >= max_transcript)
        transcript_.erase(transcript_.begin());
    transcript_.push_back(to_hex(cmd, len));
}

// Turning recording on starts an empty transcript, so each run of recording stands alone.
void link_faults::transcript_on() {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = true;
    transcript_.clear();
}

void link_faults::transcript_off() {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = false;
}

// Returns a copy taken under the lock, so the caller reads it without blocking new records.
std::vector<std::string> link_faults::transcript() {
    std::lock_guard<std::mutex> lock(mu_);
    return transcript_;
}

}  // namespace r5::vtoken
