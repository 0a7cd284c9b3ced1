// Named cross-process locks over platform::named_mutex.
#include "device/device_locker.h"

#include <cstring>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "device/device_manager.h"
#include "platform/log.h"

namespace r5 {

namespace {
const char global_prefix[] = "Global\\";
constexpr size_t command_lock_name_max = 256;
}  // namespace

// ---- mutex_state ----------------------------------------------------------

int mutex_state::create(const std::string &name) {
    if (created)
        return 0;
    handle = platform::open_named_mutex(name);
    if (!handle)
        return 3;
    created = true;
    return 0;
}

int32_t mutex_state::wait(uint32_t ms) {
    if (!handle)
        return -1;
    switch (handle->wait(ms)) {
    case platform::wait_result::acquired:
    case platform::wait_result::abandoned: return ++holds;
    case platform::wait_result::timeout:
    case platform::wait_result::failed: break;
    }
    return -1;
}

void mutex_state::release() {
    if (!handle || holds.load() <= 0)
        return;
    if (handle->release())
        --holds;
}

void mutex_state::release_all() {
    while (handle && holds.load() > 0) {
        if (!handle->release())
            break;
        --holds;
    }
}

// ---- mk_mutex -------------------------------------------------------------

mk_mutex::~mk_mutex() {
    if (state_ != nullptr)
        state_->release();
    delete state_;
    state_ = nullptr;
}

mutex_state *mk_mutex::ensure_state() {
    if (state_ == nullptr)
        state_ = new mutex_state;
    return state_;
}

void mk_mutex::destroy_state() {
    if (state_ == nullptr)
        return;
    state_->release_all();
    delete state_;
    state_ = nullptr;
}

void mk_mutex::release() {
    if (state_ != nullptr)
        state_->release();
}

// ---- mk_auto_mutex --------------------------------------------------------

std::string mk_auto_mutex::command_lock_name(const char *filter) {
    std::string text = filter != nullptr ? filter : "";
    std::string name = text.find(global_prefix) != std::string::npos ? text : global_prefix + text;
    if (name.size() > command_lock_name_max)
        name.resize(command_lock_name_max);
    return name;
}

namespace {

std::atomic<mk_auto_mutex::opener_fn> command_lock_opener{nullptr};

// Opened command-lock handles by identity: the mutex namespace in effect
// and the name. Opening costs a digest of the name and an allocation; the
// handle of one identity is the same mutex every time, and a handle holds
// no state of its own (holds are the platform mutex's, per thread), so
// each identity is opened once. A guard looks up the identity in effect
// when it is made: a changed namespace or filter reaches the next guard.
class handle_cache {
public:
    platform::named_mutex *find_or_open(const std::string &name) {
        const char *space = std::getenv("R5_MUTEX_NAMESPACE");
        std::string key = space != nullptr ? space : "";
        key.push_back('\0');
        key += name;
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = handles_.find(key);
        if (it != handles_.end())
            return it->second.get();
        std::unique_ptr<platform::named_mutex> opened = platform::open_named_mutex(name);
        if (!opened)
            return nullptr;  // not kept: the next guard tries again
        return handles_.emplace(std::move(key), std::move(opened)).first->second.get();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<platform::named_mutex>> handles_;
};

// Never destroyed: a guard may still be alive in another thread while
// static objects are destroyed.
handle_cache &command_handles() {
    static handle_cache *cache = new handle_cache;
    return *cache;
}

}  // namespace

void mk_auto_mutex::set_opener(opener_fn fn) { command_lock_opener.store(fn); }

mk_auto_mutex::mk_auto_mutex() {
    const std::string name = command_lock_name(device_filter_text());
    const opener_fn opener = command_lock_opener.load();
    if (opener != nullptr) {
        owned_ = opener(name);
        handle_ = owned_.get();
    } else {
        handle_ = command_handles().find_or_open(name);
    }
    if (handle_ == nullptr) {
        R5_LOG(1, "command lock %s could not be made", name.c_str());
        return;
    }
    switch (handle_->wait(platform::wait_forever)) {
    case platform::wait_result::acquired:
    case platform::wait_result::abandoned: held_ = true; break;
    case platform::wait_result::timeout:
    case platform::wait_result::failed: R5_LOG(1, "command lock %s could not be taken", name.c_str()); break;
    }
}

mk_auto_mutex::~mk_auto_mutex() {
    if (held_)
        handle_->release();
}

// ---- device_locker --------------------------------------------------------

int device_locker::open(const char *, int) { return 1; }
int device_locker::wait(uint32_t) { return 1; }
int device_locker::release() { return 1; }
int device_locker::close() { return 1; }

// ---- device_mutex_locker --------------------------------------------------

device_mutex_locker::~device_mutex_locker() = default;  // mk_mutex releases once

int device_mutex_locker::open(const char *name, int) {
    if (name == nullptr || std::strlen(name) > locker_name_max)
        return 1;
    std::string full = std::string(global_prefix) + name;
    mutex_state *state = mutex_.ensure_state();
    if (!state->created)
        state->create(full);  // a failed creation is not reported
    if (state->created)
        name_ = full.substr(0, locker_stored_name_max - 1);
    return 0;
}

int device_mutex_locker::wait(uint32_t ms) {
    if (mutex_state *state = mutex_.state())
        state->wait(ms);
    return 0;
}

int device_mutex_locker::release() {
    mutex_.release();
    return 0;
}

int device_mutex_locker::close() {
    mutex_.destroy_state();
    name_.clear();
    return 0;
}

int32_t device_mutex_locker::holds() const {
    const mutex_state *state = mutex_.state();
    return state != nullptr ? state->holds.load() : 0;
}

}  // namespace r5
