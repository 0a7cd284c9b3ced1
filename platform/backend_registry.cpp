// The back ends in effect, and discovery and opening through them.
#include "platform/backend_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/log.h"
#include "platform/path_text.h"

namespace r5::platform {

// The defaults of device_backend: a back end offers only what it overrides.

std::unique_ptr<hid_port> device_backend::open_hid(const std::string &, int *error) {
    *error = ENOENT;
    return nullptr;
}

// ENOENT means "not one of mine" and makes the registry ask the next back end.
std::unique_ptr<scsi_port> device_backend::open_scsi(const std::string &, int *error) {
    *error = ENOENT;
    return nullptr;
}

// ENOENT here likewise passes the query on to the next back end.
int device_backend::hid_capabilities(const std::string &, hid_report_lengths *) { return ENOENT; }

// std::nullopt means this back end does not carry the service, so call_io_service tries the next
// one.
std::optional<service_call_result> device_backend::call_io_service(uint8_t *, size_t) { return std::nullopt; }

namespace {

struct registry_state {
    std::mutex mutex;
    // The set a scope installed; null while the defaults are in effect.
    std::shared_ptr<const backend_list> installed;
};

registry_state &registry() {
    // Never destroyed: device objects may still be closed while the
    // process exits.
    static auto *r = new registry_state;
    return *r;
}

// Appends the paths of list that match and are not there yet, until out
// holds max_paths.
template <class Match>
void add_paths(const std::vector<std::string> &list, Match matches, size_t max_paths,
               std::vector<std::string> &out) {
    // The linear search keeps a path from the first back end that lists it; a later back end
    // listing the same path adds nothing.
    for (const std::string &p : list) {
        if (out.size() >= max_paths)
            return;
        if (matches(p) && std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    }
}

}  // namespace

// Returns a copy taken under the lock, so callers iterate without holding it, and the copied
// shared_ptrs keep each back end alive even if a scope ends meanwhile. With no scope,
// default_backends() is built anew on each call, outside the lock.
backend_list current_backends() {
    registry_state &r = registry();
    {
        std::lock_guard<std::mutex> hold(r.mutex);
        if (r.installed)
            return *r.installed;
    }
    return default_backends();
}

// Keeps the set it replaces in previous_ for the destructor to put back.
backend_scope::backend_scope(backend_list backends) {
    auto list = std::make_shared<const backend_list>(std::move(backends));
    registry_state &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    previous_ = r.installed;
    r.installed = std::move(list);
}

// Puts back the set that was in effect when this scope was created; null there means the defaults
// apply again.
backend_scope::~backend_scope() {
    registry_state &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.installed = std::move(previous_);
}

// The first back end that gives any answer decides the outcome, even busy or failed; only
// std::nullopt passes the call on to the next back end.
service_call_result call_io_service(uint8_t *msg, size_t size) {
    for (const std::shared_ptr<device_backend> &b : current_backends()) {
        if (std::optional<service_call_result> r = b->call_io_service(msg, size))
            return *r;
    }
    return service_call_result::absent;
}

std::vector<std::string> enumerate_hid(const std::vector<std::string> &patterns, size_t max_paths) {
    std::vector<std::string> paths;
    auto matches = [&patterns](const std::string &p) { return contains_any(p, patterns); };
    for (const std::shared_ptr<device_backend> &b : current_backends())
        add_paths(b->hid_paths(), matches, max_paths, paths);
    return paths;
}

// An empty match text lists nothing rather than everything. Otherwise a path matches when it
// contains match_text as a substring, and at most max_paths paths are returned.
std::vector<std::string> enumerate_disks(const std::string &match_text, size_t max_paths) {
    std::vector<std::string> paths;
    if (match_text.empty())
        return paths;
    auto matches = [&match_text](const std::string &p) { return p.find(match_text) != std::string::npos; };
    for (const std::shared_ptr<device_backend> &b : current_backends())
        add_paths(b->disk_paths(), matches, max_paths, paths);
    return paths;
}

// err is reset before each back end, so one that returns null without setting an error is reported
// as EIO. ENOENT moves on to the next back end; any other error stops the search. With no back
// ends, or ENOENT from all of them, *error is ENOENT.
std::unique_ptr<hid_port> open_hid(const std::string &path, int *error) {
    int err = ENOENT;
    for (const std::shared_ptr<device_backend> &b : current_backends()) {
        err = 0;
        std::unique_ptr<hid_port> port = b->open_hid(path, &err);
        if (port)
            return port;
        if (err != ENOENT) {
            R5_LOG(1, "HID interface %s (%s): open failed: %s", path.c_str(), b->name(),
                   std::strerror(err != 0 ? err : EIO));
            break;
        }
    }
    if (err == ENOENT)
        R5_LOG(1, "HID interface %s: no back end has it", path.c_str());
    if (error != nullptr)
        *error = err != 0 ? err : EIO;
    return nullptr;
}

// Same search as open_hid: ENOENT tries the next back end, another error ends the search, and an
// unset error becomes EIO.
std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error) {
    int err = ENOENT;
    for (const std::shared_ptr<device_backend> &b : current_backends()) {
        err = 0;
        std::unique_ptr<scsi_port> port = b->open_scsi(path, &err);
        if (port)
            return port;
        if (err != ENOENT) {
            R5_LOG(1, "disk interface %s (%s): open failed: %s", path.c_str(), b->name(),
                   std::strerror(err != 0 ? err : EIO));
            break;
        }
    }
    if (err == ENOENT)
        R5_LOG(1, "disk interface %s: no back end has it", path.c_str());
    if (error != nullptr)
        *error = err != 0 ? err : EIO;
    return nullptr;
}

// Returns 0 with *out filled. It returns -2 when the first back end that knows the path answers
// EIO, and -1 for any other error or when no back end knows the path; ENOENT skips to the next
// back end.
int hid_report_lengths_of(const std::string &path, hid_report_lengths *out) {
    hid_report_lengths found;
    for (const std::shared_ptr<device_backend> &b : current_backends()) {
        const int rc = b->hid_capabilities(path, &found);
        if (rc == ENOENT)
            continue;
        if (rc == 0) {
            *out = found;
            return 0;
        }
        R5_LOG(1, "HID interface %s (%s): capabilities unavailable: %s", path.c_str(), b->name(),
               std::strerror(rc));
        return rc == EIO ? -2 : -1;
    }
    return -1;
}

int hid_output_report_length(const std::string &path) {
    hid_report_lengths lengths;
    const int rc = hid_report_lengths_of(path, &lengths);
    if (rc != 0)
        return rc;
    // A length beyond INT_MAX cannot be returned as int, so it is reported as -2, the same as an
    // invalid answer.
    return lengths.output > 0x7FFFFFFF ? -2 : static_cast<int>(lengths.output);
}

}  // namespace r5::platform
