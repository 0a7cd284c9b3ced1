// The private environment of a harness process: its in-process back end,
// installed for the whole run, and a lock namespace of its own.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/backend_registry.h"

namespace r5::fuzz {

void trace(const char *format, ...) {
    static const bool on = std::getenv("R5_FUZZ_TRACE") != nullptr;
    if (!on)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

const std::shared_ptr<platform::inproc_backend> &devices() {
    // Made before the devices and device objects that use them, so destroyed
    // after them at exit.
    static const std::shared_ptr<platform::inproc_backend> backend = [] {
        const std::string space = "r5fuzz-" + std::to_string(::getpid());
        ::setenv("R5_MUTEX_NAMESPACE", space.c_str(), 1);
        ::unsetenv("R5_PROTECTED_MODE");
        return std::make_shared<platform::inproc_backend>();
    }();
    static const platform::backend_scope scope({backend});
    return backend;
}

}  // namespace r5::fuzz
