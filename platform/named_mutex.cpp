// Named mutexes on robust, process-shared, recursive pthread mutexes kept in
// POSIX shared memory (see mutex_segment.h).
#include "platform/named_mutex.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

#include "platform/mutex_segment.h"

namespace r5::platform {

namespace {

timespec monotonic_after(uint32_t ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

class shm_named_mutex final : public named_mutex {
public:
    explicit shm_named_mutex(pthread_mutex_t *m) : mutex_(m) {}

    wait_result wait(uint32_t timeout_ms) override {
        int rc;
        if (timeout_ms == wait_forever) {
            rc = pthread_mutex_lock(mutex_);
        } else if (timeout_ms == 0) {
            rc = pthread_mutex_trylock(mutex_);
        } else {
            const timespec until = monotonic_after(timeout_ms);
            rc = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &until);
        }
        switch (rc) {
        case 0: return wait_result::acquired;
        case EOWNERDEAD:
            // The previous owner died holding it; we own it now. Mark it
            // usable again so that later waiters see a plain mutex.
            if (pthread_mutex_consistent(mutex_) != 0) {
                pthread_mutex_unlock(mutex_);
                return wait_result::failed;
            }
            return wait_result::abandoned;
        case EBUSY:
        case ETIMEDOUT: return wait_result::timeout;
        default:  // ENOTRECOVERABLE, EAGAIN (recursion limit), EINVAL
            return wait_result::failed;
        }
    }

    bool release() override { return pthread_mutex_unlock(mutex_) == 0; }

private:
    pthread_mutex_t *mutex_;  // in a mapping that lives as long as the process
};

}  // namespace

std::unique_ptr<named_mutex> open_named_mutex(const std::string &name) {
    pthread_mutex_t *m = map_mutex_segment(mutex_segment_name(name));
    if (m == nullptr)
        return nullptr;
    return std::make_unique<shm_named_mutex>(m);
}

bool remove_named_mutex(const std::string &name) { return unlink_mutex_segment(mutex_segment_name(name)); }

}  // namespace r5::platform
