// The device manager in a protected process: disk-class paths come from the
// I/O service and become device_winrpc objects listed after the HID devices.
// The tokens and the service are inside the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device/device_manager.h"
#include "device/device_winrpc.h"
#include "device/rpc_message.h"
#include "inproc_service.h"
#include "platform/backend_registry.h"
#include "vtoken/in_process.h"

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
    void SetUp() override { ::setenv("R5_PROTECTED_MODE", "1", 1); }
    void TearDown() override { ::unsetenv("R5_PROTECTED_MODE"); }

    void serve_paths() {
        service_ = std::make_unique<test::inproc_service>(backend_, [this](const message &req) {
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

    std::shared_ptr<platform::inproc_backend> backend_ = std::make_shared<platform::inproc_backend>();
    platform::backend_scope scope_{{backend_}};
    std::unique_ptr<test::inproc_service> service_;
    std::string match_text_;
};

TEST_F(winrpc_manager, ServicePathsBecomePipeDevicesAfterHidDevices) {
    vtoken::in_process_token hid_token(backend_);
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
    // A disk-class token the process could reach itself, but no service: a
    // protected process lists nothing instead of reaching for the device.
    vtoken::in_process_setup setup;
    setup.interfaces = {vtoken::interface_kind::disk};
    vtoken::in_process_token disk_token(backend_, setup);
    device_manager mgr;
    EXPECT_EQ(0u, mgr.refresh(device_filter_default));
    EXPECT_EQ(0u, mgr.get_count());
    EXPECT_EQ(0u, backend_->opens(disk_token.path(vtoken::interface_kind::disk)));
}

}  // namespace
}  // namespace r5
