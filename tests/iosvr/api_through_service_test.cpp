// The shared library in a protected process: a disk-class virtual token is
// listed, opened and used only through a running r5iosvr. The client's own
// device bus is empty, so nothing can reach the token but the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "quibex_api.h"
#include "iosvr_process.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

// These are passed as the PIN-kind argument of QuibexOpen, QuibexPwdRetryCount and
// QuibexChangePwd.
constexpr uint32_t admin_pin = 0;
constexpr uint32_t user_pin = 1;

class api_through_service : public ::testing::Test {
protected:
    // The client's R5_VDEV_DIR points at its own empty bus. The token sits on a separate bus that
    // only the service is given, through token_->bus_dir() in start_service. R5_PROTECTED_MODE and
    // R5_IOSVR_SOCKET send the library to the service socket.
    void SetUp() override {
        std::string token_bus = dir_.file("token-bus");
        std::string client_bus = dir_.file("client-bus");
        ::mkdir(token_bus.c_str(), 0700);
        ::mkdir(client_bus.c_str(), 0700);
        socket_ = dir_.file("iosvr.sock");
        ::setenv("R5_VDEV_DIR", client_bus.c_str(), 1);
        ::setenv("R5_IOSVR_SOCKET", socket_.c_str(), 1);
        ::setenv("R5_PROTECTED_MODE", "1", 1);
        test::vtoken_options o;
        o.bus_dir = token_bus;
        o.state_file = dir_.file("token.state");
        o.interfaces = "disk";
        token_ = std::make_unique<test::vtoken_process>(o);
    }

    void start_service() { service_ = std::make_unique<test::iosvr_process>(socket_, token_->bus_dir()); }

    // Declared before token_ and service_, so it is destroyed after both processes.
    test::temp_dir dir_{"r5iosvr"};
    std::string socket_;
    std::unique_ptr<test::vtoken_process> token_;
    std::unique_ptr<test::iosvr_process> service_;
};

TEST_F(api_through_service, DiskTokenUsedThroughService) {
    start_service();
    uint32_t count = 0;
    ASSERT_EQ(0u, QuibexFindDevice(&count));
    ASSERT_EQ(1u, count);
    char uid[260] = {};
    // Devices are numbered from 1 here.
    ASSERT_EQ(0u, QuibexGetUID(1, uid));
    EXPECT_NE('\0', uid[0]);

    void *h = nullptr;
    // A wrong PIN costs a try; the right one opens.
    EXPECT_EQ(0x0A000024u, QuibexOpen(uid, "00000000", user_pin, &h));
    ASSERT_EQ(0u, QuibexOpen(uid, "12345678", user_pin, &h));
    uint32_t retries = 0;
    ASSERT_EQ(0u, QuibexPwdRetryCount(h, user_pin, &retries));
    // After one wrong user PIN and then a successful open, both retry counts read 6.
    EXPECT_EQ(6u, retries);
    EXPECT_EQ(0u, QuibexPwdRetryCount(h, admin_pin, &retries));
    EXPECT_EQ(6u, retries);

    uint32_t kind = 0xFF;
    char firmware[32] = {};
    ASSERT_EQ(0u, QuibexGetDeviceInfo(h, &kind, firmware));
    EXPECT_EQ(0u, kind);  // a disk-class token
    EXPECT_STREQ("1.05", firmware);

    // User storage: a write spanning several commands comes back unchanged.
    std::vector<unsigned char> data(3000);
    // 3000 bytes with the pattern i*7+3 (mod 256) are written at offset 100 and read back. len
    // goes in as the buffer size and comes out as the bytes read.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    ASSERT_EQ(0u, QuibexWriteUserStorage(h, 100, data.data(), static_cast<uint32_t>(data.size())));
    std::vector<unsigned char> back(data.size());
    uint32_t len = static_cast<uint32_t>(back.size());
    ASSERT_EQ(0u, QuibexReadUserStorage(h, 100, back.data(), &len));
    ASSERT_EQ(data.size(), len);
    EXPECT_EQ(data, back);

    // PIN change and back.
    ASSERT_EQ(0u, QuibexChangePwd(h, user_pin, "12345678", "11112222"));
    EXPECT_EQ(0u, QuibexClose(h));
    // After the change the old PIN gets the same wrong-PIN code, and the test then restores
    // 12345678.
    EXPECT_EQ(0x0A000024u, QuibexOpen(uid, "12345678", user_pin, &h));
    ASSERT_EQ(0u, QuibexOpen(uid, "11112222", user_pin, &h));
    EXPECT_EQ(0u, QuibexChangePwd(h, user_pin, "11112222", "12345678"));
    EXPECT_EQ(0u, QuibexClose(h));
}

// Without start_service the client sees only its own empty bus: count is overwritten from 99 to 0,
// and GetUID for device 1 fails.
TEST_F(api_through_service, NothingListedWithoutService) {
    uint32_t count = 99;
    EXPECT_EQ(0u, QuibexFindDevice(&count));
    EXPECT_EQ(0u, count);
    char uid[260] = {};
    EXPECT_NE(0u, QuibexGetUID(1, uid));
}

TEST_F(api_through_service, ServiceStoppedWhileOpen) {
    start_service();
    uint32_t count = 0;
    ASSERT_EQ(0u, QuibexFindDevice(&count));
    ASSERT_EQ(1u, count);
    char uid[260] = {};
    ASSERT_EQ(0u, QuibexGetUID(1, uid));
    void *h = nullptr;
    ASSERT_EQ(0u, QuibexOpen(uid, "12345678", user_pin, &h));
    // Stopping the service while a handle is open makes the next read fail, and a new search lists
    // nothing.
    service_->stop();
    unsigned char buf[16];
    uint32_t len = sizeof buf;
    EXPECT_NE(0u, QuibexReadUserStorage(h, 0, buf, &len));
    EXPECT_EQ(0u, QuibexFindDevice(&count));
    EXPECT_EQ(0u, count);
}

}  // namespace
}  // namespace r5
