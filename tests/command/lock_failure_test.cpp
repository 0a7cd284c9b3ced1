// Operations whose command lock cannot be made or taken fail with
// status_lock_failed and send nothing to the token.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "command/exchange.h"
#include "command_fixture.h"
#include "device/device_locker.h"

namespace r5::test {
namespace {

// A named mutex whose every wait fails.
class failing_wait final : public platform::named_mutex {
public:
    // Any wait reports failed, whatever the timeout, so a lock held through this mutex can never
    // be taken; release returns false because nothing is ever held.
    platform::wait_result wait(uint32_t) override { return platform::wait_result::failed; }
    bool release() override { return false; }
};

// The two openers give the two faults: cannot_make yields no mutex at all, and cannot_take yields
// one that exists but whose wait always fails.
std::unique_ptr<platform::named_mutex> cannot_make(const std::string &) { return nullptr; }
std::unique_ptr<platform::named_mutex> cannot_take(const std::string &) {
    return std::make_unique<failing_wait>();
}

// Installs the opener for the scope's lifetime and hands nullptr to set_opener when it ends, which
// the final gm_gen_random call needs in order to succeed.
struct opener_scope {
    explicit opener_scope(mk_auto_mutex::opener_fn fn) { mk_auto_mutex::set_opener(fn); }
    ~opener_scope() { mk_auto_mutex::set_opener(nullptr); }
};

using LockFailure = command_test;

TEST_F(LockFailure, OperationsFailAndSendNothing) {
    script_token &token = add_token();
    device_handle *dev = open_device();
    application_handle *app = open_app(dev);
    ASSERT_NE(app, nullptr);

    struct op {
        const char *name;
        std::function<status_t()> run;
    };
    // Every lambda below captures these by reference. other and session start as nullptr so the
    // checks after the loop can show that no failed call wrote an output.
    uint8_t out[64] = {};
    uint32_t size = sizeof out, retries = 0;
    DeviceInfo info{};
    const uint8_t key[24] = {1, 2, 3};
    gm_sc_key *session = nullptr;
    device_handle *other = nullptr;
    const op ops[] = {
        {"find devices", [&] { return gm_find_devices(&size, nullptr); }},
        {"open device", [&] { return gm_open_device("SCRIPT01", &other); }},
        {"device info", [&] { return gm_get_dev_info(dev, &info); }},
        {"random", [&] { return gm_gen_random(dev, out, 16); }},
        {"verify PIN", [&] { return gm_verify_pin(app, 1, "12345678", &retries); }},
        {"change PIN", [&] { return gm_change_pin(app, 1, "12345678", "87654321", &retries); }},
        {"read file", [&] { return gm_read_file(app, "user", 0, 16, out, &size); }},
        {"write file", [&] { return gm_write_file(app, "user", 0, out, 16); }},
        {"import key", [&] { return gm_import_session_key(dev, key, &session); }},
        {"close application", [&] { return gm_close_application(app); }},
        {"close device", [&] { return gm_close_device(dev); }},
    };
    // Each fault runs every operation, so the loop makes 2 × 11 = 22 calls.
    const mk_auto_mutex::opener_fn faults[] = {cannot_make, cannot_take};
    for (mk_auto_mutex::opener_fn fault : faults) {
        opener_scope scope(fault);
        for (const op &o : ops) {
            // The token is cleared before each operation so an empty command list is checked
            // against that operation alone.
            token.clear();
            EXPECT_EQ(status_lock_failed, o.run()) << o.name;
            EXPECT_TRUE(token.commands().empty()) << o.name << " sent a command without the lock";
        }
    }
    // Both close operations failed, so dev and app are still open here.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(session, nullptr);
    // The handles are untouched: with the lock back, they work.
    EXPECT_EQ(SAR_OK, gm_gen_random(dev, out, 16));
    EXPECT_TRUE(gm_application_valid(app));
}

}  // namespace
}  // namespace r5::test
