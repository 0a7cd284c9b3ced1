// A private in-process back end for one test, installed as the only back end
// the process consults while the test runs (no bus, no real device, no I/O
// service socket), protected mode off and a mutex namespace of its own.
// Devices are added with scripted_device(devices(), name, script).
#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/backend_registry.h"
#include "platform/inproc_backend.h"
#include "vtoken_process.h"

namespace r5::test {

class inproc_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("R5_PROTECTED_MODE");
        // Named mutexes of this test live apart from every other test's.
        ::setenv("R5_MUTEX_NAMESPACE", dir_.path().c_str(), 1);
    }
    const std::shared_ptr<platform::inproc_backend> &devices() const { return backend_; }

    temp_dir dir_{"r5dev"};
    std::shared_ptr<platform::inproc_backend> backend_ = std::make_shared<platform::inproc_backend>();
    platform::backend_scope scope_{{backend_}};
};

}  // namespace r5::test
