// The command layer's handle records and the process-wide list of device
// handles they hang from. A handle a caller passes in is valid only when it
// is found here by identity; the find_* functions never dereference the
// pointer they are given before they have found it.
//
// Every function here must be called with the command lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/gm_ops.h"
#include "device/device_locker.h"
#include "device/mk_node.h"

namespace r5 {

class device_base;

enum : int32_t {
    handle_type_digest = 0,
    handle_type_key = 1,
    handle_type_other_key = 3,
};

struct gm_handle {
    explicit gm_handle(int32_t type) : handle_type(type) {}
    virtual ~gm_handle() = default;
    gm_handle(const gm_handle &) = delete;
    gm_handle &operator=(const gm_handle &) = delete;

    int32_t handle_type;
};

// Bytes accepted by gm_encrypt / gm_decrypt and not yet sent to the token.
struct key_buffer {
    std::vector<uint8_t> storage;
    size_t begin = 0;     // first pending byte
    size_t end = 0;       // one past the last pending byte
    size_t capacity = 0;  // reserved size set by the cipher init
    uint32_t block_size = 0;
    uint32_t max_chunk = 0;  // command_chunk_size when the key was made

    size_t pending() const { return end - begin; }
    void reset();                                  // frees the storage
    void append(const uint8_t *data, size_t len);  // grows as needed
    void consume(size_t len);                      // drops len bytes from the front
    const uint8_t *front() const { return storage.data() + begin; }
};

struct gm_sc_key : gm_handle {
    explicit gm_sc_key(int32_t type = handle_type_key) : gm_handle(type) {}

    int32_t key_id = 0;
    uint32_t algorithm = 0;
    int32_t container_id = 0;
    int32_t destroyed = 0;
    int32_t padding_type = 0;
    key_buffer buffer;
};

struct gm_sc_digest : gm_handle {
    gm_sc_digest() : gm_handle(handle_type_digest) {}
    int32_t algorithm = 0;
};

constexpr size_t container_name_max = 128;
constexpr size_t application_name_max = 32;
constexpr size_t device_name_max = 256;

struct container_handle {
    container_handle() = default;
    ~container_handle();
    container_handle(const container_handle &) = delete;
    container_handle &operator=(const container_handle &) = delete;

    char name[container_name_max] = {};
    int32_t container_id = 0;
    // Nodes carry the keys' gm_handle pointers, so that a gm_handle a caller
    // passes can be compared without being converted first.
    mk_node_list keys;        // gm_sc_key, handle type 1
    mk_node_list other_keys;  // gm_sc_key, handle type 3
    int32_t application_id = 0;
};

struct application_handle {
    application_handle() = default;
    ~application_handle();
    application_handle(const application_handle &) = delete;
    application_handle &operator=(const application_handle &) = delete;

    char name[application_name_max] = {};
    uint16_t application_id = 0;
    int32_t verified = 0;
    int32_t open = 1;
    uint32_t open_values[2] = {};
    mk_node_list containers;  // container_handle
};

struct device_handle {
    device_handle() = default;
    ~device_handle();
    device_handle(const device_handle &) = delete;
    device_handle &operator=(const device_handle &) = delete;

    char name[device_name_max] = {};
    device_base *device = nullptr;
    uint64_t device_instance = 0;  // device->instance() when it was opened
    int32_t opened = 0;
    // The chunk size of this token's chunked operations: its own buffer
    // size minus 32, within what its device class carries.
    uint32_t max_command_data = 1024;
    uint32_t max_transfer = 5120;
    uint32_t last_status_word = 0x9000;  // of the latest command through this handle
    mk_mutex lock;
    mk_node_list applications;  // application_handle
    mk_node_list digests;       // gm_sc_digest, carried as gm_handle pointers
};

// The process-wide list of device handles (destroyed, with everything below
// them, when the library is unloaded; tokens are not closed then).
mk_node_list &device_handles();

// Copies text into a fixed field, cut to fit, NUL-terminated.
void copy_name(char *field, size_t field_size, const char *text);

// Lookups by identity. Each returns null when the pointer is not listed.
device_handle *find_device(const device_handle *dev);
// The device that holds app, or null.
device_handle *find_application(const application_handle *app);
application_handle *find_application_named(device_handle *dev, const char *name);
container_handle *find_container_named(application_handle *app, const char *name);

struct key_location {
    gm_sc_key *key = nullptr;
    container_handle *container = nullptr;
    application_handle *application = nullptr;
    device_handle *device = nullptr;
    bool other_list = false;  // found in a container's other-keys list
};
// Searches every container's key lists (both) in order.
key_location find_key(const gm_handle *key);

struct digest_location {
    gm_sc_digest *digest = nullptr;
    device_handle *device = nullptr;
};
digest_location find_digest(const gm_handle *digest);

// The device object of a handle while that very object is still in the
// manager's list (not another one made later at the same address).
device_base *listed_device(const device_handle *dev);

}  // namespace r5
