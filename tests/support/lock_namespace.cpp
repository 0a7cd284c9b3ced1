// Compiled into every test program: each test process gets a cross-process
// lock namespace of its own, so that tests running in parallel do not queue
// on one another's token lock (a test that drops a reply holds it for the
// whole HID time-out). Processes a test starts inherit the namespace and share
// its locks. A test that sets R5_MUTEX_NAMESPACE itself keeps its own value.
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

struct lock_namespace {
    lock_namespace() {
        if (std::getenv("R5_MUTEX_NAMESPACE") != nullptr)
            return;
        const std::string space = "test-" + std::to_string(::getpid());
        ::setenv("R5_MUTEX_NAMESPACE", space.c_str(), 0);
    }
};

const lock_namespace the_lock_namespace;

}  // namespace
