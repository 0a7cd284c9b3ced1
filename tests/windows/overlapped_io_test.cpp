// Overlapped requests with a time-out on a real handle (a named pipe whose
// far end this test drives): completion, time-out with nothing left
// pending, and failure of a request the handle refuses.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/windows/overlapped_io.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using platform::io_result;
using platform::win::overlapped_device;

class OverlappedDevice : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "\\\\.\\pipe\\" + wintest::unique_name("r5-overlapped");
        server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE);
        DWORD err = 0;
        dev_ = overlapped_device::open(name_, &err);
        ASSERT_NE(dev_, nullptr) << err;
    }
    void TearDown() override {
        dev_.reset();
        CloseHandle(server_);
    }
    void server_writes(const char *text) {
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(server_, text, static_cast<DWORD>(std::strlen(text)), &put, nullptr));
    }

    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<overlapped_device> dev_;
};

TEST_F(OverlappedDevice, ReadTimesOutAndLeavesNothingPending) {
    char buf[16] = {};
    DWORD got = 99;
    EXPECT_EQ(dev_->read(buf, sizeof buf, 50, &got), io_result::timeout);
    EXPECT_EQ(got, 99u);  // untouched on time-out
    EXPECT_EQ(dev_->read(buf, sizeof buf, 0, &got), io_result::timeout);

    // The cancelled reads took nothing: the next one gets all the data.
    server_writes("report");
    ASSERT_EQ(dev_->read(buf, sizeof buf, 10000, &got), io_result::ok);
    EXPECT_EQ(std::string(buf, got), "report");
}

TEST_F(OverlappedDevice, WriteCompletesWithItsByteCount) {
    DWORD put = 0;
    ASSERT_EQ(dev_->write("frame", 5, 10000, &put), io_result::ok);
    EXPECT_EQ(put, 5u);
    char buf[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server_, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "frame");
}

TEST_F(OverlappedDevice, RefusedRequestsFail) {
    DWORD done = 0;
    char out[64] = {};
    // A pipe knows no device control code of a storage or HID driver.
    EXPECT_EQ(dev_->control(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                            0, out, sizeof out, 1000, &done),
              io_result::failed);
    // Reading after the far end has gone fails at once instead of waiting.
    DisconnectNamedPipe(server_);
    EXPECT_EQ(dev_->read(out, sizeof out, 10000, &done), io_result::failed);
}

TEST(OverlappedDeviceOpen, MissingPathReportsTheSystemError) {
    DWORD err = 0;
    EXPECT_EQ(overlapped_device::open("\\\\.\\pipe\\" + wintest::unique_name("r5-nothing"), &err), nullptr);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace r5::test
