// A named mutex shared by every process and user of the machine.
//
// Owned by the thread that waited for it and recursive for that thread; an
// owner that dies while holding it leaves it "abandoned", and the next waiter
// gets it. Each successful wait is matched by one release on the same thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace r5::platform {

constexpr uint32_t wait_forever = 0xFFFFFFFFu;

enum class wait_result {
    acquired,
    abandoned,  // acquired, but the previous owner died holding it
    timeout,
    failed,  // the wait itself failed; do not wait again
};

class named_mutex {
public:
    virtual ~named_mutex() = default;
    virtual wait_result wait(uint32_t timeout_ms) = 0;
    // Releases one hold of the calling thread; false if it holds none.
    virtual bool release() = 0;
};

// Creates the mutex, or opens it when it exists. Null on failure. The name may
// contain any characters (for example "Global\\r5,vid_..."); it is mapped onto
// the platform's namespace by the implementation.
//
// $R5_MUTEX_NAMESPACE, when set, puts every name in a namespace of its own:
// only processes with the same value share mutexes (tests use it to keep
// their locks apart from each other's).
std::unique_ptr<named_mutex> open_named_mutex(const std::string &name);

// Removes the name from the machine, so that the next open creates a fresh
// mutex; handles already open keep working on the old one. For tests and
// clean-up; false when there was no such name.
bool remove_named_mutex(const std::string &name);

}  // namespace r5::platform
