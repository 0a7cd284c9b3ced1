// Named cross-process locks: the command lock's scope guard mk_auto_mutex,
// and the per-device device_mutex_locker over mk_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/named_mutex.h"

namespace r5 {

// Shared state of one named mutex.
struct mutex_state {
    std::unique_ptr<platform::named_mutex> handle;
    bool created = false;
    std::atomic<int32_t> holds{0};

    // 0 ok or already created; 3 the platform mutex could not be made.
    int create(const std::string &name);
    // New holds value, or -1 on time-out or failure (a failed wait never waits again).
    int32_t wait(uint32_t ms);
    // Releases one hold when the handle is set and holds > 0; the count only
    // drops when the platform release succeeded (the caller owned it).
    void release();
    // Releases every hold the calling thread can give back.
    void release_all();
};

class mk_mutex {
public:
    mk_mutex() = default;
    virtual ~mk_mutex();
    mk_mutex(const mk_mutex &) = delete;
    mk_mutex &operator=(const mk_mutex &) = delete;

    mutex_state *state() { return state_; }
    const mutex_state *state() const { return state_; }
    mutex_state *ensure_state();
    void destroy_state();  // release every hold and forget the state
    void release();        // one hold, when there is one

private:
    mutex_state *state_ = nullptr;
};

// Holds the command lock, named "Global\" + the device filter text
// (unchanged when it already contains "Global\"), for its lifetime. Each
// guard takes the named mutex of the namespace and filter in effect when it
// is made, and its hold is its own (nothing is counted for the process);
// the mutex is recursive for the thread that holds it, so guards nest. When the mutex cannot be made or the
// wait fails, held() is false: the caller must then fail (command_lock_failed) and send nothing.
class mk_auto_mutex {
public:
    mk_auto_mutex();
    ~mk_auto_mutex();
    mk_auto_mutex(const mk_auto_mutex &) = delete;
    mk_auto_mutex &operator=(const mk_auto_mutex &) = delete;

    // "Global\" + filter, or filter itself when it already holds "Global\";
    // cut to 256 bytes in all.
    static std::string command_lock_name(const char *filter);
    // Whether this guard holds the lock.
    bool held() const { return held_; }

    // How guards open the named mutex; tests replace it to make the
    // creation or the wait fail. Null restores platform::open_named_mutex.
    using opener_fn = std::unique_ptr<platform::named_mutex> (*)(const std::string &name);
    static void set_opener(opener_fn fn);

private:
    platform::named_mutex *handle_ = nullptr;
    std::unique_ptr<platform::named_mutex> owned_;  // from a replaced opener
    bool held_ = false;
};

class device_locker {
public:
    virtual ~device_locker() = default;
    virtual int open(const char *name, int extra);
    virtual int wait(uint32_t ms);
    virtual int release();
    virtual int close();
};

constexpr size_t locker_name_max = 56;          // characters after "Global\"
constexpr size_t locker_stored_name_max = 256;  // bytes of the remembered name

class device_mutex_locker : public device_locker {
public:
    ~device_mutex_locker() override;
    // 0, or non-zero for a name over locker_name_max characters.
    int open(const char *name, int extra) override;
    int wait(uint32_t ms) override;
    int release() override;
    int close() override;

    const std::string &opened_name() const { return name_; }
    int32_t holds() const;

private:
    mk_mutex mutex_;
    std::string name_;
};

}  // namespace r5
