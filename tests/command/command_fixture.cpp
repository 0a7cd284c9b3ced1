// The command-layer test fixture.
#include "command_fixture.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "command/exchange.h"
#include "device/device_manager.h"

namespace r5::test {

// Function-local static, so one list serves every test and is built on first use. SetUp clears it
// and record_pause appends to it.
std::vector<uint32_t> &recorded_pauses() {
    static std::vector<uint32_t> pauses;
    return pauses;
}

namespace {

// Installed as the sleep function in SetUp, so each pause the exchange asks for is appended here
// and never slept.
void record_pause(uint32_t ms) { recorded_pauses().push_back(ms); }

}  // namespace

void command_test::SetUp() {
    dir_ = std::make_unique<temp_dir>("r5cmd");
    backend_ = std::make_shared<platform::inproc_backend>();
    // The scope lists only this test's in-process back end. TearDown drops it after the devices
    // are closed and before the directory.
    scope_ = std::make_unique<platform::backend_scope>(platform::backend_list{backend_});
    recorded_pauses().clear();
    gm_set_sleep_function(record_pause);
}

void command_test::TearDown() {
    // Closes each handle that open_device recorded before the scripted tokens are destroyed. Tests
    // that close a handle themselves must clear opened_ first.
    for (device_handle *dev : opened_)
        gm_close_device(dev);
    opened_.clear();
    tokens_.clear();
    // Forget the device objects of this test's bus.
    uint32_t size = 0;
    // A size-only call with a null list; the size it returns is ignored.
    gm_find_devices(&size, nullptr);
    gm_set_sleep_function(nullptr);
    // Set only by use_bus(); called once here, then cleared.
    if (leave_bus_)
        leave_bus_();
    leave_bus_ = nullptr;
    scope_.reset();
    dir_.reset();
}

// Each token sits in its own heap object, so the returned reference stays valid when later
// add_token calls grow tokens_.
script_token &command_test::add_token(const std::string &serial, script_token::reports kind) {
    tokens_.push_back(std::make_unique<script_token>(backend_, serial, kind));
    return *tokens_.back();
}

// EXPECT rather than ASSERT: the test goes on and gets null. Only non-null handles are kept for
// TearDown to close.
device_handle *command_test::open_device(const std::string &serial) {
    device_handle *dev = nullptr;
    const status_t st = gm_open_device(serial.c_str(), &dev);
    EXPECT_EQ(0u, st) << "opening " << serial;
    if (dev != nullptr)
        opened_.push_back(dev);
    return dev;
}

// The application handle is not tracked; each test closes it or leaves it to the device close.
application_handle *command_test::open_app(device_handle *dev) {
    application_handle *app = nullptr;
    EXPECT_EQ(0u, gm_open_application(dev, &app));
    return app;
}

void command_test::set_device_timeouts(uint32_t ms) {
    device_manager &mgr = the_device_manager();
    mk_node *cursor = nullptr;
    for (device_base *d = mgr.first(&cursor); d != nullptr; d = mgr.next(&cursor))
        d->set_timeout(ms);
}

// The output gets one spare block for the final call. Padding is off, so the input must be whole
// 16-byte blocks: 32 bytes in gives n1 + n2 = 32 bytes out.
bytes sm4_ecb_decrypt(const uint8_t key[16], const bytes &in) {
    bytes out(in.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The 20-byte digest is cut to 16, the key length that sm4_ecb_decrypt takes.
bytes sha1_key(const bytes &data) {
    uint8_t d[20];
    SHA1(data.data(), data.size(), d);
    return bytes(d, d + 16);
}

// No terminating NUL: "r5" gives two bytes.
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

}  // namespace r5::test
