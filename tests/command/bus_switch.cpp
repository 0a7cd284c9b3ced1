// command_test::use_bus on Linux: the default back ends with this test's
// directory as the virtual device bus, undone when the test ends.
#include <cstdlib>

#include "command_fixture.h"

namespace r5::test {

std::string command_test::use_bus() {
    scope_.reset();
    ::setenv("R5_VDEV_DIR", dir_->path().c_str(), 1);
    leave_bus_ = [] { ::unsetenv("R5_VDEV_DIR"); };
    return dir_->path();
}

}  // namespace r5::test
