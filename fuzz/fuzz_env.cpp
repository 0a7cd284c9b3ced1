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
    // Never destroyed: device objects may still be closed at exit.
    static const auto *backend = [] {
        auto *b = new std::shared_ptr<platform::inproc_backend>(std::make_shared<platform::inproc_backend>());
        new platform::backend_scope({*b});
        const std::string space = "r5fuzz-" + std::to_string(::getpid());
        ::setenv("R5_MUTEX_NAMESPACE", space.c_str(), 1);
        ::unsetenv("R5_PROTECTED_MODE");
        return b;
    }();
    return *backend;
}

}  // namespace r5::fuzz
