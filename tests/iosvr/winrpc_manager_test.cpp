// The device manager in a protected process: disk-class paths come from the
// I/O service and become device_winrpc objects listed after the HID devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "device/device_manager.h"
#include "device/device_winrpc.h"
#include "device/rpc_message.h"
#include "scripted_service.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

using test::get32;
using test::message;
using test::reply_for;

const char *const service_paths[] = {
    "usbstor#disk&ven_r5&prod_r5&rev_1.00#svc0001",
    "usbstor#disk&ven_r5&prod_r5&rev_1.00#svc0002",
    "usbstor#disk&ven_r5&prod_r5&rev_1.00#svc0003",
};

class winrpc_manager : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = dir_.file("bus");
        ::mkdir(bus_.c_str(), 0700);
        ::setenv("R5_VDEV_DIR", bus_.c_str(), 1);
        ::setenv("R5_IOSVR_SOCKET", dir_.file("iosvr.sock").c_str(), 1);
        ::setenv("R5_PROTECTED_MODE", "1", 1);
    }
    void TearDown() override {
        ::unsetenv("R5_PROTECTED_MODE");
        ::unsetenv("R5_IOSVR_SOCKET");
        ::unsetenv("R5_VDEV_DIR");
    }

    void serve_paths() {
        service_ = std::make_unique<test::scripted_service>(dir_.file("iosvr.sock"), [this](const message &req) {
            if (get32(req, 4) != rpc::op_enumerate)
                return reply_for(req, rpc::result_bad_request);
            match_text_ = reinterpret_cast<const char *>(req.data() + rpc::off_match);
            message rep = reply_for(req, 3);
            for (size_t i = 0; i < 3; ++i)
                std::memcpy(rep.data() + rpc::off_paths + i * rpc::path_entry, service_paths[i],
                            std::strlen(service_paths[i]));
            return rep;
        });
    }

    test::temp_dir dir_{"r5iosvr"};
    std::string bus_;
    std::unique_ptr<test::scripted_service> service_;
    std::string match_text_;
};

TEST_F(winrpc_manager, ServicePathsBecomePipeDevicesAfterHidDevices) {
    test::vtoken_options o;
    o.bus_dir = bus_;
    o.state_file = dir_.file("hid.state");
    o.interfaces = "hid";
    test::vtoken_process hid_token(o);
    serve_paths();

    device_manager mgr;
    EXPECT_EQ(4u, mgr.refresh(device_filter_default));
    ASSERT_EQ(4u, mgr.get_count());
    EXPECT_TRUE(mgr.use_pipe());
    EXPECT_EQ(1, mgr.get_device(0)->is_hid());
    EXPECT_STRNE("device_winrpc", mgr.get_device(0)->class_name());
    for (size_t i = 0; i < 3; ++i) {
        device_base *dev = mgr.get_device(i + 1);
        ASSERT_NE(nullptr, dev);
        EXPECT_STREQ("device_winrpc", dev->class_name());
        EXPECT_STREQ(service_paths[i], dev->get_path());
        EXPECT_EQ(device_added, dev->get_state());
        EXPECT_EQ(0, dev->is_hid());
    }
    EXPECT_EQ("r5", match_text_);  // the filter's disk match text

    // A second refresh keeps the same objects.
    device_base *first_pipe = mgr.get_device(1);
    EXPECT_EQ(4u, mgr.refresh(device_filter_default));
    EXPECT_EQ(first_pipe, mgr.get_device(1));
    EXPECT_EQ(device_present, first_pipe->get_state());
}

TEST_F(winrpc_manager, DisksOnTheBusAreNotOpenedDirectly) {
    // A disk-class token on the client's own bus, but no service: a protected
    // process lists nothing instead of reaching for the device itself.
    test::vtoken_options o;
    o.bus_dir = bus_;
    o.state_file = dir_.file("disk.state");
    o.interfaces = "disk";
    test::vtoken_process disk_token(o);
    device_manager mgr;
    EXPECT_EQ(0u, mgr.refresh(device_filter_default));
    EXPECT_EQ(0u, mgr.get_count());
}

}  // namespace
}  // namespace r5
