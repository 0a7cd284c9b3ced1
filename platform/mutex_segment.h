// The shared-memory home of a named mutex: one small POSIX shared-memory
// object per name holding a robust, process-shared, recursive pthread mutex.
//
// Segments are mapped once per process and stay mapped until the process
// ends: the robust-futex list of every thread that ever held the mutex
// points into the mapping, so it must never be unmapped under it.
#pragma once

#include <pthread.h>
#include <string>

namespace r5::platform {

// The shared-memory object name for a mutex name: "/r5mx-" followed by the
// SHA-1 of $R5_MUTEX_NAMESPACE (when set), a NUL byte and the name, in hex.
// Any bytes may appear in the name; the result is always a valid, short name.
std::string mutex_segment_name(const std::string &name);

// Maps (creating and initialising when needed) the segment of a mutex name
// and returns its mutex, or null on failure. The object is made usable by
// every user (mode 0666 regardless of the umask).
pthread_mutex_t *map_mutex_segment(const std::string &segment_name);

// Removes the segment's name; processes that mapped it keep their mapping.
bool unlink_mutex_segment(const std::string &segment_name);

}  // namespace r5::platform
