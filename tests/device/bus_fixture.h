// A private virtual bus for one test: a temp directory set as $R5_VDEV_DIR,
// an I/O service socket path that nothing listens on, protected mode off and
// a mutex namespace of its own.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "vtoken_process.h"

namespace r5::test {

class bus_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("R5_VDEV_DIR", dir_.path().c_str(), 1);
        ::setenv("R5_IOSVR_SOCKET", dir_.file("no-iosvr.sock").c_str(), 1);
        ::unsetenv("R5_PROTECTED_MODE");
        // Named mutexes of this test live apart from every other test's.
        ::setenv("R5_MUTEX_NAMESPACE", dir_.path().c_str(), 1);
    }
    const std::string &bus() const { return dir_.path(); }

    temp_dir dir_{"r5dev"};
};

}  // namespace r5::test
