// Exports whose command lock cannot be made or taken return
// QUIBEX_ERR_FAIL before they look at anything else.
#include <gtest/gtest.h>

#include "device/device_locker.h"
#include "api/quibex_api.h"

namespace {

std::unique_ptr<r5::platform::named_mutex> cannot_make(const std::string &) { return nullptr; }

TEST(ExportLock, ExportsFailWithoutTheLock) {
    r5::mk_auto_mutex::set_opener(cannot_make);
    uint32_t count = 77;
    unsigned char data[16] = {};
    uint32_t length = sizeof data;
    void *handle = nullptr;
    int dummy = 0;
    EXPECT_EQ(QUIBEX_ERR_FAIL, QuibexFindDevice(&count));
    EXPECT_EQ(77u, count);  // nothing written
    EXPECT_EQ(QUIBEX_ERR_FAIL, QuibexOpen("SERIAL", "12345678", QUIBEX_PIN_USER, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(QUIBEX_ERR_FAIL, QuibexReadUserStorage(&dummy, 0, data, &length));
    EXPECT_EQ(QUIBEX_ERR_FAIL, QuibexGenRandom(&dummy, 8, data));
    EXPECT_EQ(QUIBEX_ERR_FAIL, QuibexClose(&dummy));
    r5::mk_auto_mutex::set_opener(nullptr);
    // With the lock back, an unknown handle is reported as such.
    EXPECT_EQ(QUIBEX_ERR_INVALID_HANDLE, QuibexClose(&dummy));
}

}  // namespace
