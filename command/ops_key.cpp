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
    {0x101, 16},      {0x102, 16},      {0x104, 16},      {0x108, 16},      {0x110, 16},
    {0x201, 16},      {0x202, 16},      {0x204, 16},      {0x208, 16},      {0x210, 16},
    {0x401, 16},      {0x402, 16},      {0x404, 16},      {0x408, 16},      {0x410, 16},
    {0x80000211, 8},  {0x80000212, 8},  {0x80000221, 8},  {0x80000222, 8},  {0x80000241, 8},
    {0x80000242, 8},  {0x80000111, 16}, {0x80000112, 16}, {0x80000121, 16}, {0x80000122, 16},
    {0x80000141, 16}, {0x80000142, 16},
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
    gm_command cmd =
        cmd_open_container(app->application_id, session_container_name, sizeof(session_container_name));
    uint8_t reply[2] = {};
    const run_result rr = run_command(dev, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
    if (rr != run_result::ok) {
        *status = run_status(cmd, rr);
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

gm_sc_key *make_key(const device_handle *dev, container_handle *con, uint32_t algorithm,
                    const uint8_t reply[2]) {
    auto *key = new gm_sc_key(handle_type_key);
    key->key_id = static_cast<int32_t>(get_be16(reply));
    key->algorithm = algorithm;
    key->container_id = con->container_id;
    key->buffer.max_chunk = dev->max_command_data;
    key->buffer.block_size = gm_block_size(algorithm);
    con->keys.append(static_cast<gm_handle *>(key));
    return key;
}

// True when the host holds a key handle in one of app's containers.
bool holds_keys(const application_handle *app) {
    for (mk_node *c = app->containers.head(); c != nullptr; c = c->next) {
        auto *con = static_cast<const container_handle *>(c->data);
        if (con->keys.head() != nullptr || con->other_keys.head() != nullptr)
            return true;
    }
    return false;
}

// A key import whose reply was lost (or came back unreadable): the token
// may have made the key under an ID the host never learnt.
bool import_reply_lost(const gm_command &cmd, run_result rr) {
    return outcome_unknown(cmd, rr) || (rr == run_result::bad_length && cmd.status_word == sw_ok);
}

// Frees the session keys of app that the host knows nothing of, when that
// costs nothing the host holds: no key handle of app is held, and no PIN
// was verified through it. Closing the application on the token ends its
// session, and with it every session key of its containers; the handle is
// then opened again under its name and keeps its identity (its containers
// are forgotten and opened again on demand). True when it did so.
//
// Keys live within one export, which holds the command lock from its first
// command to its last, so no other process can be using a key of this
// application while the lock is held here.
bool reclaim_unknown_keys(device_handle *dev, application_handle *app) {
    if (holds_keys(app) || app->verified != 0)
        return false;
    gm_command close_cmd = cmd_close_application(app->application_id);
    if (run_simple(dev, close_cmd) != SAR_OK)
        return false;
    app->containers.destroy_objects<container_handle>();
    const size_t name_len = strnlen(app->name, application_name_max);
    gm_command open_cmd = cmd_open_application(reinterpret_cast<const uint8_t *>(app->name), name_len);
    uint8_t reply[10] = {};
    if (run_command(dev, open_cmd, reply, sizeof(reply), nullptr, sizeof(reply)) != run_result::ok)
        return false;  // the handle's next command will say why
    std::memcpy(&app->open_values[0], reply + 0, 4);
    std::memcpy(&app->open_values[1], reply + 4, 4);
    app->application_id = static_cast<uint16_t>(get_be16(reply + 8));
    return true;
}

// One import command (SetSessionKey or SetSessionKeyFromFile) into app's
// session container, with what the host does when it goes wrong:
// - its reply lost: the key may exist under an unknown ID; the application
//   is reclaimed at once when it can be, else the key stays until the
//   application is next closed on the token (or a full store reclaims it);
// - no room (6A84): evict (when the caller says how) or, when the host
//   holds nothing to evict, reclaim unknown keys, then try once more.
// make_cmd(app, con) builds the command; evict() returns true when it freed
// a slot (null: no eviction).
template <class MakeCmd>
status_t import_key(device_handle *dev, application_handle *app, uint32_t algorithm, MakeCmd make_cmd,
                    status_t (*evict)(device_handle *, bool *), gm_sc_key **out) {
    for (int attempt = 0;; ++attempt) {
        status_t st = SAR_OK;
        container_handle *con = session_container(dev, app, &st);
        if (con == nullptr)
            return st;
        gm_command cmd = make_cmd(app, con);
        uint8_t reply[key_id_reply] = {};
        const run_result rr = run_command(dev, cmd, reply, sizeof(reply), nullptr, sizeof(reply));
        if (rr == run_result::ok) {
            *out = make_key(dev, con, algorithm, reply);
            return SAR_OK;
        }
        if (import_reply_lost(cmd, rr)) {
            reclaim_unknown_keys(dev, app);
            return R5_FAIL(SAR_OUTCOME_UNKNOWN);
        }
        const bool no_room = rr == run_result::bad_status && cmd.status_word == sw_no_room;
        if (!no_room || attempt > 0)
            return run_status(cmd, rr);
        bool freed = false;
        if (evict != nullptr) {
            st = evict(dev, &freed);
            if (st != SAR_OK)
                return st;
        }
        if (!freed && !reclaim_unknown_keys(dev, app))
            return run_status(cmd, rr);
    }
}

// Destroys the first key held on the device to make room on the token: the
// first key of the first container, taking applications and containers in
// the order they were opened. *freed tells whether there was one.
status_t evict_first_key(device_handle *dev, bool *freed) {
    *freed = false;
    for (mk_node *a = dev->applications.head(); a != nullptr; a = a->next) {
        auto *app = static_cast<application_handle *>(a->data);
        for (mk_node *c = app->containers.head(); c != nullptr; c = c->next) {
            auto *con = static_cast<container_handle *>(c->data);
            mk_node *k = con->keys.head();
            if (k == nullptr)
                continue;
            auto *handle = static_cast<gm_handle *>(k->data);
            auto *victim = static_cast<gm_sc_key *>(handle);
            gm_command cmd =
                cmd_destroy_session_key(app->application_id, static_cast<uint32_t>(con->container_id),
                                        static_cast<uint32_t>(victim->key_id));
            const status_t st = run_simple(dev, cmd);
            if (st != SAR_OK)
                return st;
            con->keys.drop(handle);
            *freed = true;
            return SAR_OK;
        }
    }
    return SAR_OK;  // nothing of ours to evict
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
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *found = find_device(dev);
    if (found == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    if (key == nullptr || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    status_t st = SAR_OK;
    application_handle *app = session_application(found, &st);
    if (app == nullptr)
        return st;
    auto make_cmd = [key](application_handle *a, container_handle *con) {
        return cmd_set_session_key(a->application_id, static_cast<uint32_t>(con->container_id),
                                   import_algorithm, key, import_key_len);
    };
    return import_key(found, app, import_algorithm, make_cmd, evict_first_key, out);
}

status_t gm_import_session_key_from_file(application_handle *app, uint32_t api_alg_id, gm_sc_key **out) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    device_handle *dev = find_application(app);
    if (dev == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    const uint32_t algorithm = gm_map_algorithm(api_alg_id);
    if (algorithm == 0 || out == nullptr)
        return R5_FAIL(SAR_INVALIDPARAMERR);
    auto make_cmd = [algorithm](application_handle *a, container_handle *con) {
        return cmd_set_session_key_from_file(a->application_id, static_cast<uint32_t>(con->container_id),
                                             algorithm);
    };
    return import_key(dev, app, algorithm, make_cmd, nullptr, out);
}

namespace {

// DestroySessionKey for a key: a status code. A resend that finds the key
// gone means the first run destroyed it.
status_t destroy_key(const key_location &loc) {
    gm_command cmd = cmd_destroy_session_key(loc.application->application_id,
                                             static_cast<uint32_t>(loc.container->container_id),
                                             static_cast<uint32_t>(loc.key->key_id));
    const status_t st = run_simple(loc.device, cmd);
    const bool gone = st == SAR_APPLICATION_NOT_EXISTS || st == SAR_KEYNOTFOUNDERR;
    return gone && cmd.sends > 1 ? SAR_OK : st;
}

status_t release_key(const key_location &loc) {
    gm_sc_key *key = loc.key;
    gm_handle *handle = key;
    if (!loc.other_list) {
        if (key->destroyed == 0) {
            const status_t st = destroy_key(loc);
            if (st != SAR_OK)
                return st;
        }
        loc.container->keys.drop(handle);
        return SAR_OK;
    }
    (void)destroy_key(loc);  // released whatever the token says
    loc.container->other_keys.drop(handle);
    return SAR_OK;
}

}  // namespace

status_t gm_close_handle(gm_handle *handle) {
    command_lock guard;
    if (!guard.held())
        return R5_FAIL(status_lock_failed);
    if (handle == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    const digest_location dl = find_digest(handle);
    if (dl.digest != nullptr) {
        dl.device->digests.drop(handle);
        return SAR_OK;
    }
    const key_location kl = find_key(handle);
    if (kl.key == nullptr)
        return R5_FAIL(SAR_INVALIDHANDLEERR);
    return release_key(kl);
}

}  // namespace r5
