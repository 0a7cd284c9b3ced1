// Monotonic deadlines for waits measured in milliseconds, and poll() on one
// descriptor until such a deadline.
#pragma once

#include <cstdint>
#include <poll.h>  // POLLIN, POLLOUT for poll_until()

namespace r5::platform {

class deadline {
public:
    // 0xFFFFFFFF milliseconds means no limit.
    explicit deadline(uint32_t timeout_ms);
    // Milliseconds left for poll(): -1 without limit, 0 once passed.
    int remaining_ms() const;

private:
    bool unlimited_;
    int64_t end_ms_;
};

enum class poll_outcome { ready, timeout, failed };

// Waits until fd reports one of events (or an error or hang-up), or until
// the deadline passes. Retries on EINTR.
poll_outcome poll_until(int fd, short events, const deadline &until);

}  // namespace r5::platform
