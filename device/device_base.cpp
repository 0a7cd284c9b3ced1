// device_base: what every device class shares (path, identity, state,
// per-device lock), and the "does nothing" answers of the base operations.
#include "device/device_base.h"

#include <atomic>
#include <cstring>

#include <mbedtls/base64.h>

#include "crypto/sha1.h"
#include "platform/log.h"

namespace r5 {

// Hashes the path's bytes, without the NUL, with SHA-1 and Base64-encodes the 20-byte digest. A
// null path is hashed as the empty string. If encoding fails the identity is an empty string.
std::string device_identity(const char *path) {
    if (path == nullptr)
        path = "";
    uint8_t digest[20];
    crypto::sha1(reinterpret_cast<const uint8_t *>(path), std::strlen(path), digest);
    unsigned char text[32] = {};
    size_t written = 0;
    // 20 bytes encode to 28 characters plus the NUL that mbed TLS writes, so the 32-byte buffer is
    // large enough and written excludes the NUL.
    if (mbedtls_base64_encode(text, sizeof(text), &written, digest, sizeof(digest)) != 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(text), written);
}

namespace {

// Pre-increment from 0 makes the first instance 1. Being atomic, two objects built at once on
// different threads still get different numbers.
uint64_t next_instance() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

}  // namespace

// path_ starts zeroed and at most 255 bytes are copied, so it always ends in NUL. The identity is
// hashed from this possibly cut copy, not from the argument. A null path leaves path_ empty.
device_base::device_base(const char *path) : instance_(next_instance()) {
    if (path != nullptr)
        std::strncpy(path_, path, sizeof(path_) - 1);
    std::string id = device_identity(path_);
    std::strncpy(id_, id.c_str(), sizeof(id_) - 1);
}

device_base::~device_base() = default;  // lock_ releases what it holds

// -1 from these transfer operations marks the class as unable to carry frames; subclasses override
// them.
int device_base::open() { return -1; }
int device_base::close() { return -1; }
int device_base::send(const uint8_t *, size_t) { return -1; }
int device_base::receive(uint8_t *, size_t *) { return -1; }
int device_base::send_raw(const uint8_t *, size_t, const uint8_t *, size_t) { return -1; }
int device_base::receive_raw(const uint8_t *, size_t, uint8_t *, size_t *) { return -1; }
int device_base::transmit(const uint8_t *, size_t, uint8_t *, size_t *) { return -1; }

int device_base::set_timeout(uint32_t ms) {
    timeout_ms_ = ms;
    return 0;
}

const char *device_base::get_path() const { return path_; }
const char *device_base::get_id() const { return id_; }

void device_base::set_id(const char *id) {
    if (id == nullptr)
        return;
    // strncpy stops at sizeof(id_) - 1 bytes, so clearing first keeps the last byte NUL.
    std::memset(id_, 0, sizeof(id_));
    std::strncpy(id_, id, sizeof(id_) - 1);
}

void device_base::set_state(int32_t state) { state_ = state; }
int32_t device_base::get_state() const { return state_; }
int device_base::is_hid() const { return 0; }
int device_base::probe() { return 0; }

int device_base::lock(uint32_t ms) {
#ifdef R5_HOST_BUILD
    // The host keeps the mutex open between locks; a new identity (set_id)
    // needs a mutex of its own name.
    const std::string &opened = lock_.opened_name();
    // open creates the platform mutex only once per state, so a remembered name lacking the
    // current id must be closed first. Otherwise open would keep the mutex of the old identity.
    if (!opened.empty() && opened.find(id_) == std::string::npos)
        lock_.close();
#endif
    // Returns 1 when the locker refuses the id, for instance an id set by set_id longer than
    // locker_name_max.
    if (lock_.open(id_, 0) != 0) {
        R5_LOG(1, "%s: device lock name %s refused", path_, id_);
        return 1;
    }
    lock_.wait(ms);
    return 0;
}

int device_base::unlock() {
#ifdef R5_HOST_BUILD
    lock_.release();
    return 0;
#else
    // lock_ is the concrete device_mutex_locker, whose release always returns 0, so close always
    // runs here and drops every hold with the state. The next lock then creates a new mutex. 2
    // comes only from a failed close.
    if (lock_.release() <= 0 && lock_.close() != 0)
        return 2;
    return 0;
#endif
}

// Unlike the transfer operations, these disk-only calls report success (0) while doing nothing.
int device_base::query_max_transfer(uint32_t *) { return 0; }
int device_base::control(uint8_t) { return 0; }
int device_base::bulk_transfer(uint32_t, uint8_t, const uint8_t *, size_t, uint8_t *, size_t *) { return 0; }

}  // namespace r5
