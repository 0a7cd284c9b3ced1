// The private environment of a harness process: a temp directory that holds
// the bus, the unserved service socket path and the lock namespace; removed
// at exit.
#include <ftw.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"

namespace r5::fuzz {

namespace {

std::string &env_dir() {
    static std::string dir;
    return dir;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

void remove_env_dir() {
    if (!env_dir().empty())
        ::nftw(env_dir().c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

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

const char *private_environment() {
    if (env_dir().empty()) {
        char name[] = "/tmp/r5fuzz.XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        env_dir() = name;
        std::atexit(remove_env_dir);
        ::setenv("R5_VDEV_DIR", name, 1);
        ::setenv("R5_IOSVR_SOCKET", (env_dir() + "/no-iosvr.sock").c_str(), 1);
        ::setenv("R5_MUTEX_NAMESPACE", name, 1);
        ::unsetenv("R5_PROTECTED_MODE");
    }
    return env_dir().c_str();
}

}  // namespace r5::fuzz
