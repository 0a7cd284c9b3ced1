// Creation, initialisation and mapping of the shared mutex segments.
//
// Initialisation is serialised with flock() on the segment: the first opener
// that finds the segment uninitialised sizes it and initialises the mutex,
// then sets the magic word. A creator that dies half-way leaves its lock
// released and the magic unset, so the next opener simply initialises again.
#include "platform/mutex_segment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mbedtls/sha1.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace r5::platform {

namespace {

constexpr uint32_t segment_magic = 0x52354D58;  // "R5MX"

struct mutex_segment {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

struct segment_cache {
    std::mutex lock;
    std::map<std::string, mutex_segment *> mapped;
};

// Never destroyed: the mappings outlive every static destructor.
segment_cache &cache() {
    static segment_cache *c = new segment_cache;
    return *c;
}

bool init_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Time allowed to another process to finish initialising a segment.
constexpr uint32_t init_lock_timeout_ms = 5000;

// Takes the segment's initialisation lock, waiting a bounded time so that a
// process stopped in the middle of initialising cannot hold others forever.
bool lock_for_init(int fd) {
    const deadline until(init_lock_timeout_ms);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (until.remaining_ms() == 0)
            return false;
        usleep(1000);
    }
}

// Under the segment's flock: size, map and, when needed, initialise it.
mutex_segment *prepare(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    if (static_cast<size_t>(st.st_size) < sizeof(mutex_segment) && ftruncate(fd, sizeof(mutex_segment)) != 0)
        return nullptr;
    void *p = mmap(nullptr, sizeof(mutex_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    auto *seg = static_cast<mutex_segment *>(p);
    if (__atomic_load_n(&seg->magic, __ATOMIC_ACQUIRE) != segment_magic) {
        if (!init_mutex(&seg->mutex)) {
            munmap(p, sizeof(mutex_segment));
            return nullptr;
        }
        __atomic_store_n(&seg->magic, segment_magic, __ATOMIC_RELEASE);
    }
    return seg;
}

// Opens the segment, creating it when it does not exist. An existing one is
// opened without O_CREAT: with protected_regular set, O_CREAT on another
// user's file in the sticky /dev/shm is refused even though the file is
// world-writable.
int open_or_create(const std::string &segment_name) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = shm_open(segment_name.c_str(), flags, 0);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = shm_open(segment_name.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Created by someone else in between (or removed again): retry.
    }
    errno = EAGAIN;
    return -1;
}

mutex_segment *open_segment(const std::string &segment_name) {
    const unique_fd fd(open_or_create(segment_name));
    if (!fd)
        return nullptr;
    // World-usable whatever the umask; only the owner may change the mode,
    // and an object made by another user already has it.
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666)
        fchmod(fd.get(), 0666);

    mutex_segment *seg = nullptr;
    if (lock_for_init(fd.get())) {
        seg = prepare(fd.get());
        flock(fd.get(), LOCK_UN);
    }
    return seg;
}

}  // namespace

std::string mutex_segment_name(const std::string &name) {
    std::string input;
    const char *space = std::getenv("R5_MUTEX_NAMESPACE");
    if (space != nullptr)
        input = space;
    input.push_back('\0');
    input += name;

    unsigned char digest[20];
    if (mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest) != 0)
        return "";
    std::string out = "/r5mx-";
    char hex[3];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

pthread_mutex_t *map_mutex_segment(const std::string &segment_name) {
    if (segment_name.empty())
        return nullptr;
    segment_cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.mapped.find(segment_name);
    if (it != c.mapped.end())
        return &it->second->mutex;
    mutex_segment *seg = open_segment(segment_name);
    if (seg == nullptr)
        return nullptr;
    c.mapped.emplace(segment_name, seg);
    return &seg->mutex;
}

bool unlink_mutex_segment(const std::string &segment_name) {
    segment_cache &c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    // Forget the mapping (but keep it mapped) so that a later open in this
    // process meets the same object as other processes.
    c.mapped.erase(segment_name);
    return !segment_name.empty() && shm_unlink(segment_name.c_str()) == 0;
}

}  // namespace r5::platform
