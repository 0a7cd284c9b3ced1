// Deadlines on the monotonic clock.
#include "platform/deadline.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>

namespace r5::platform {

namespace {

// CLOCK_MONOTONIC, so changes to wall-clock time neither shorten nor lengthen a wait.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// end_ms_ is computed even for the unlimited value, but remaining_ms() never reads it then.
deadline::deadline(uint32_t timeout_ms)
    : unlimited_(timeout_ms == 0xFFFFFFFFu), end_ms_(now_ms() + timeout_ms) {}

int deadline::remaining_ms() const {
    if (unlimited_)
        return -1;
    const int64_t left = end_ms_ - now_ms();
    if (left <= 0)
        return 0;
    // Clamped because poll() takes an int timeout.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

poll_outcome poll_until(int fd, short events, const deadline &until) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The remaining time is recomputed on every pass, so retries after EINTR do not extend the
        // total wait.
        const int n = poll(&p, 1, until.remaining_ms());
        if (n > 0)
            return (p.revents & POLLNVAL) != 0 ? poll_outcome::failed : poll_outcome::ready;
        if (n == 0)
            return poll_outcome::timeout;
        if (errno != EINTR)
            return poll_outcome::failed;
    }
}

}  // namespace r5::platform
