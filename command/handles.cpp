// Handle records, their destruction and the identity lookups.
#include "command/handles.h"

#include <algorithm>
#include <cstring>

#include "device/device_manager.h"

namespace r5 {

// Swapping with an empty vector releases the storage's capacity, which clear() would keep; with
// begin and end zeroed, pending() is 0.
void key_buffer::reset() {
    std::vector<uint8_t>().swap(storage);
    begin = 0;
    end = 0;
}

void key_buffer::append(const uint8_t *data, size_t len) {
    if (len == 0)
        return;
    // Pending bytes are compacted to the front so growth covers only live data; memmove is needed
    // because the ranges can overlap. Example: begin 4, end 10 moves 6 bytes to offset 0 and
    // leaves end 6.
    if (begin > 0) {
        // Move the pending bytes to the front before growing.
        std::memmove(storage.data(), storage.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    // Growth adds max_chunk spare bytes beyond the need, so later appends of up to that size reuse
    // the storage; with max_chunk 0 it grows exactly.
    if (storage.size() < end + len)
        storage.resize(end + len + max_chunk, 0);
    std::memcpy(storage.data() + end, data, len);
    end += len;
}

void key_buffer::consume(size_t len) {
    // The length is clamped to pending(), so over-consuming cannot move begin past end. Example:
    // 16 pending, consume(20) advances begin by 16.
    begin += std::min(len, pending());
    // Once drained, both indices return to 0 so the next append skips the memmove.
    if (begin == end) {
        begin = 0;
        end = 0;
    }
}

// Destruction cascades: a device handle frees its applications and digests, an application its
// containers, a container both key lists.
container_handle::~container_handle() {
    keys.destroy_objects<gm_handle>();
    other_keys.destroy_objects<gm_handle>();
}

application_handle::~application_handle() { containers.destroy_objects<container_handle>(); }

device_handle::~device_handle() {
    applications.destroy_objects<application_handle>();
    digests.destroy_objects<gm_handle>();
}

namespace {

// Owns the device handles for the life of the process.
struct device_handle_list {
    mk_node_list list;
    // As a function-local static this runs at process exit and frees every device handle and
    // everything below it.
    ~device_handle_list() { list.destroy_objects<device_handle>(); }
};

// Returns the first node whose non-null data matches; the cast to T is unchecked, so each list
// must hold only T objects.
template <class T, class F> T *find_in(const mk_node_list &list, F match) {
    for (mk_node *n = list.head(); n != nullptr; n = n->next) {
        T *item = static_cast<T *>(n->data);
        if (item != nullptr && match(item))
            return item;
    }
    return nullptr;
}

}  // namespace

mk_node_list &device_handles() {
    static device_handle_list handles;
    return handles.list;
}

void copy_name(char *field, size_t field_size, const char *text) {
    if (field_size == 0)
        return;
    // Zero-filling first keeps the last byte NUL after strncpy copies at most field_size - 1
    // bytes; null text leaves an empty field.
    std::memset(field, 0, field_size);
    if (text != nullptr)
        std::strncpy(field, text, field_size - 1);
}

device_handle *find_device(const device_handle *dev) {
    if (dev == nullptr)
        return nullptr;
    // Only pointers are compared, so dev is never dereferenced unless it is listed.
    return find_in<device_handle>(device_handles(), [dev](device_handle *d) { return d == dev; });
}

device_handle *find_application(const application_handle *app) {
    if (app == nullptr)
        return nullptr;
    return find_in<device_handle>(device_handles(),
                                  [app](device_handle *d) { return d->applications.contains(app); });
}

application_handle *find_application_named(device_handle *dev, const char *name) {
    // dev is dereferenced, so it must already be a found handle.
    return find_in<application_handle>(dev->applications, [name](application_handle *a) {
        return std::strncmp(a->name, name, application_name_max) == 0;
    });
}

container_handle *find_container_named(application_handle *app, const char *name) {
    return find_in<container_handle>(app->containers, [name](container_handle *c) {
        return std::strncmp(c->name, name, container_name_max) == 0;
    });
}

key_location find_key(const gm_handle *key) {
    key_location loc;
    if (key == nullptr)
        return loc;
    for (mk_node *d = device_handles().head(); d != nullptr; d = d->next) {
        auto *dev = static_cast<device_handle *>(d->data);
        for (mk_node *a = dev->applications.head(); a != nullptr; a = a->next) {
            auto *app = static_cast<application_handle *>(a->data);
            for (mk_node *c = app->containers.head(); c != nullptr; c = c->next) {
                auto *con = static_cast<container_handle *>(c->data);
                // in_keys is tested first, so other_list is true only for a key missing from keys;
                // the first container found wins.
                const bool in_keys = con->keys.contains(key);
                if (in_keys || con->other_keys.contains(key)) {
                    loc.key = static_cast<gm_sc_key *>(const_cast<gm_handle *>(key));
                    loc.container = con;
                    loc.application = app;
                    loc.device = dev;
                    loc.other_list = !in_keys;
                    return loc;
                }
            }
        }
    }
    return loc;
}

digest_location find_digest(const gm_handle *digest) {
    digest_location loc;
    if (digest == nullptr)
        return loc;
    for (mk_node *d = device_handles().head(); d != nullptr; d = d->next) {
        auto *dev = static_cast<device_handle *>(d->data);
        if (dev->digests.contains(digest)) {
            loc.digest = static_cast<gm_sc_digest *>(const_cast<gm_handle *>(digest));
            loc.device = dev;
            return loc;
        }
    }
    return loc;
}

device_base *listed_device(const device_handle *dev) {
    if (dev == nullptr || dev->device == nullptr || !the_device_manager().contains(dev->device))
        return nullptr;
    // An address that is still listed but holds a different instance than the one recorded at open
    // yields null.
    return dev->device->instance() == dev->device_instance ? dev->device : nullptr;
}

}  // namespace r5
