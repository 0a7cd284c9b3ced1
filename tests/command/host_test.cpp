// The plugin host's variant: its extra command, run through the host's own
// HID class (replies polled as feature reports).
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "vtoken_process.h"

namespace r5::test {
namespace {

using HostOps = command_test;

// The scripted token answers 0x60 with four bytes 1 to 4 and the value 0x12345678. The command
// uses CLA 0xC0 and carries the data 0x0011. A 9-byte reply gives 0x0A000001 and fills no output.
// A null output gives 0x0A000006, a null application gives 0x0A000005, and token status 0x6F0B
// gives 0x0C000003.
TEST_F(HostOps, AppExtendedInfo) {
    script_token &tok = add_token();
    device_handle *dev = open_device();
    ASSERT_NE(nullptr, dev);
    application_handle *app = open_app(dev);
    ASSERT_NE(nullptr, app);
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    uint32_t value = 0;
    ASSERT_EQ(0u, gm_get_app_extended_info(app, &b0, &b1, &b2, &b3, &value));
    EXPECT_EQ(1, b0);
    EXPECT_EQ(2, b1);
    EXPECT_EQ(3, b2);
    EXPECT_EQ(4, b3);
    EXPECT_EQ(0x12345678u, value);
    const auto cmds = tok.commands(0x60);
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(0xC0, cmds[0].cla);
    EXPECT_EQ((bytes{0x00, 0x11}), cmds[0].data);

    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x60)
            return ok_reply(bytes(9, 1));
        return std::nullopt;
    });
    b0 = 77;
    EXPECT_EQ(0x0A000001u, gm_get_app_extended_info(app, &b0, &b1, &b2, &b3, &value));
    EXPECT_EQ(77, b0) << "a reply over 8 bytes fills nothing";
    EXPECT_EQ(0x0A000006u, gm_get_app_extended_info(app, nullptr, &b1, &b2, &b3, &value));
    EXPECT_EQ(0x0A000005u, gm_get_app_extended_info(nullptr, &b0, &b1, &b2, &b3, &value));

    tok.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x60)
            return sw_reply(0x6F0B);
        return std::nullopt;
    });
    EXPECT_EQ(0x0C000003u, gm_get_app_extended_info(app, &b0, &b1, &b2, &b3, &value));
}

// The host's HID class polls feature reports; the whole stack against r5vtoken.
TEST_F(HostOps, AgainstTheVirtualToken) {
    // Runs a virtual token process on the test bus. The test verifies the PIN, reads extended info
    // (value 1), and checks that 1500 bytes written to R5_UserStorage read back unchanged.
    vtoken_options opts;
    opts.bus_dir = use_bus();
    vtoken_process token(opts);
    device_handle *dev = open_device("R5VT0001");
    ASSERT_NE(nullptr, dev);
    application_handle *app = open_app(dev);
    ASSERT_NE(nullptr, app);
    ASSERT_EQ(0u, gm_verify_pin(app, 1, "12345678", nullptr));
    uint8_t b0 = 9, b1 = 9, b2 = 9, b3 = 9;
    uint32_t value = 0;
    ASSERT_EQ(0u, gm_get_app_extended_info(app, &b0, &b1, &b2, &b3, &value));
    EXPECT_EQ(1u, value);
    std::vector<uint8_t> data(1500, 0x42), back(1500, 0);
    ASSERT_EQ(0u, gm_write_file(app, "R5_UserStorage", 0, data.data(), 1500));
    uint32_t size = 1500;
    ASSERT_EQ(0u, gm_read_file(app, "R5_UserStorage", 0, 1500, back.data(), &size));
    EXPECT_EQ(data, back);
    // The device is closed here, while the token process is still alive, before opened_ is
    // emptied.
    gm_close_device(dev);
    opened_.clear();
}

}  // namespace
}  // namespace r5::test
