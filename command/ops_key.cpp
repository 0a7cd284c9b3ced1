// Containers and session keys: import, import from the key file, release.
#include <cstring>

#include "command/commands.h"
#include "command/exchange.h"
#include "command/handles.h"
#include "command/ops_common.h"

namespace r5 {

namespace {

constexpr uint32_t import_algorithm = 0x80000241;  // three-key Triple DES, ECB
constexpr size_t import_key_len = 24;
constexpr size_t key_id_reply = 2;
constexpr uint32_t sw_no_room = 0x6A84;

struct algorithm_entry {
    uint32_t id;
    uint32_t block_size;
};

const algorithm_entry accepted_algorithms[] = {
    {0x101, 16}, {0x102, 16}, {0x104, 16}, {0x108, 16}, {0x110, 16},
    {0x201, 16}, {0x202, 16}, {0x204, 16}, {0x208, 16}, {0x210, 16},
    {0x401, 16}, {0x402, 16}, {0x404, 16}, {0x408, 16}, {0x410, 16},
    {0x80000211, 8}, {0x80000212, 8}, {0x80000221, 8}, {0x80000222, 8},
    {0x80000241, 8}, {0x80000242, 8}, {0x80000111, 16}, {0x80000112, 16},
    {0x80000121, 16}, {0x80000122, 16}, {0x80000141, 16}, {0x80000142, 16},
};

uint32_t api_to_token(uint32_t api_alg_id) {
    switch (api_alg_id) {
    case 1:
    case 0x2001: return 0x80000241;
    case 2:
    case 0x2002: return 0x80000242;
    case 0x801: return 0x80000211;
    case 0x802: return 0x80000212;
    case 0x1001: return 0x80000221;
    case 0x1002: return 0x80000222;
    case 0x4001: return 0x80000111;
    case 0x4002: return 0x80000112;
    case 0x8001: return 0x80000121;
    case 0x8002: return 0x80000122;
    case 0x10001: return 0x80000141;
    case 0x10002: return 0x80000142;
    default: return api_alg_id;
    }
}

// The application named by the session container bytes on dev, opened on demand.
application_handle *session_application(device_handle *dev, status_t *status) {
    char name[application_name_max] = {};
    std::memcpy(name, session_container_name, sizeof(session_container_name));
    if (application_handle *app = find_application_named(dev, name)) {
        *status = SAR_OK;
        return app;
    }
    return open_application_named(dev, session_container_name, sizeof(session_container_name), status);
}

// The session container of app, opened on demand.
container_handle *session_container(device_handle *dev, application_handle *app, status_t *status) {
    char name[container_name_max] = {};
    std::memcpy(name, session_container_name, sizeof(session_container_name));
    if (container_handle *con = find_container_named(app, name)) {
        *status = SAR_OK;
        return con;
    }
    gm_command cmd = cmd_open_container(app->application_id, session_container_name, sizeof(session_container_name));
    uint8_t reply[2] = {};
    const int rr = run_command(dev->device, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_ok) {
        *status = run_status(rr);
        return nullptr;
    }
    auto *con = new container_handle;
    std::memcpy(con->name, name, sizeof(con->name));
    con->container_id = static_cast<int32_t>(get_be16(reply));
    con->application_id = app->application_id;
    app->containers.append(con);
    *status = SAR_OK;
    return con;
}

gm_sc_key *make_key(container_handle *con, uint32_t algorithm, const uint8_t reply[2]) {
    auto *key = new gm_sc_key(handle_type_key);
    key->key_id = static_cast<int32_t>(get_be16(reply));
    key->algorithm = algorithm;
    key->container_id = con->container_id;
    key->buffer.max_chunk = gm_layer().command_chunk_size;
    key->buffer.block_size = gm_block_size(algorithm);
    con->keys.append(static_cast<gm_handle *>(key));
    return key;
}

int set_session_key(device_base *dev, application_handle *app, container_handle *con, const uint8_t *key_bytes,
                    uint8_t reply[2]) {
    gm_command cmd = cmd_set_session_key(app->application_id, static_cast<uint32_t>(con->container_id),
                                         import_algorithm, key_bytes, import_key_len);
    return run_command(dev, cmd, reply, key_id_reply, nullptr, key_id_reply);
}

// Destroys the first key held on the device to make room on the token: the
// first key of the first container, taking applications and containers in
// the order they were opened. Returns a status code.
status_t evict_first_key(device_handle *dev) {
    for (mk_node *a = dev->applications.head(); a != nullptr; a = a->next) {
        auto *app = static_cast<application_handle *>(a->data);
        for (mk_node *c = app->containers.head(); c != nullptr; c = c->next) {
            auto *con = static_cast<container_handle *>(c->data);
            mk_node *k = con->keys.head();
            if (k == nullptr)
                continue;
            auto *handle = static_cast<gm_handle *>(k->data);
            auto *victim = static_cast<gm_sc_key *>(handle);
            gm_command cmd = cmd_destroy_session_key(app->application_id, static_cast<uint32_t>(con->container_id),
                                                     static_cast<uint32_t>(victim->key_id));
            const status_t st = run_simple(dev->device, cmd);
            if (st != SAR_OK)
                return st;
            con->keys.drop(handle);
            return SAR_OK;
        }
    }
    return SAR_OK;  // nothing of ours to evict; the retry reports the token's answer
}

}  // namespace

uint32_t gm_map_algorithm(uint32_t api_alg_id) {
    const uint32_t id = api_to_token(api_alg_id);
    return gm_block_size(id) != 0 ? id : 0;
}

uint32_t gm_block_size(uint32_t token_alg_id) {
    for (const algorithm_entry &e : accepted_algorithms) {
        if (e.id == token_alg_id)
            return e.block_size;
    }
    return 0;
}

gm_handle *gm_as_handle(gm_sc_key *key) { return key; }
gm_handle *gm_as_handle(gm_sc_digest *digest) { return digest; }

status_t gm_import_session_key(device_handle *dev, const uint8_t key[24], gm_sc_key **out) {
    command_lock guard;
    device_handle *found = find_device(dev);
    if (found == nullptr)
        return SAR_INVALIDHANDLEERR;
    if (key == nullptr || out == nullptr)
        return SAR_INVALIDPARAMERR;
    status_t st = SAR_OK;
    application_handle *app = session_application(found, &st);
    if (app == nullptr)
        return st;
    container_handle *con = session_container(found, app, &st);
    if (con == nullptr)
        return st;
    uint8_t reply[key_id_reply] = {};
    int rr = set_session_key(found->device, app, con, key, reply);
    if (rr == run_bad_status && gm_layer().last_status_word == sw_no_room) {
        st = evict_first_key(found);
        if (st != SAR_OK)
            return st;
        rr = set_session_key(found->device, app, con, key, reply);
    }
    if (rr != run_ok)
        return run_status(rr);
    *out = make_key(con, import_algorithm, reply);
    return SAR_OK;
}

status_t gm_import_session_key_from_file(application_handle *app, uint32_t api_alg_id, gm_sc_key **out) {
    command_lock guard;
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return SAR_INVALIDHANDLEERR;
    const uint32_t algorithm = gm_map_algorithm(api_alg_id);
    if (algorithm == 0 || out == nullptr)
        return SAR_INVALIDPARAMERR;
    status_t st = SAR_OK;
    container_handle *con = session_container(dev, app, &st);
    if (con == nullptr)
        return st;
    gm_command cmd = cmd_set_session_key_from_file(app->application_id, static_cast<uint32_t>(con->container_id),
                                                   algorithm);
    uint8_t reply[key_id_reply] = {};
    const int rr = run_command(dev->device, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_ok)
        return run_status(rr);
    *out = make_key(con, algorithm, reply);
    return SAR_OK;
}

namespace {

status_t release_key(const key_location &loc) {
    gm_sc_key *key = loc.key;
    gm_handle *handle = key;
    if (!loc.other_list) {
        if (key->destroyed == 0) {
            gm_command cmd = cmd_destroy_session_key(loc.application->application_id,
                                                     static_cast<uint32_t>(loc.container->container_id),
                                                     static_cast<uint32_t>(key->key_id));
            const status_t st = run_simple(loc.device->device, cmd);
            if (st != SAR_OK)
                return st;
        }
        loc.container->keys.drop(handle);
        return SAR_OK;
    }
    gm_command cmd = cmd_destroy_session_key(loc.application->application_id,
                                             static_cast<uint32_t>(loc.container->container_id),
                                             static_cast<uint32_t>(key->key_id));
    (void)run_simple(loc.device->device, cmd);  // released whatever the token says
    loc.container->other_keys.drop(handle);
    return SAR_OK;
}

}  // namespace

status_t gm_close_handle(gm_handle *handle) {
    command_lock guard;
    if (handle == nullptr)
        return SAR_INVALIDHANDLEERR;
    const digest_location dl = find_digest(handle);
    if (dl.digest != nullptr) {
        dl.device->digests.drop(handle);
        return SAR_OK;
    }
    const key_location kl = find_key(handle);
    if (kl.key == nullptr)
        return SAR_INVALIDHANDLEERR;
    return release_key(kl);
}

}  // namespace r5
