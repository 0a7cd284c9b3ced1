// The single-instance lock on Windows (plugin/instance_lock.h): a named
// mutex in the session's namespace. Whoever creates it holds the name; a
// second copy finds it existing and is refused. The handle closes when the
// process ends, however it ends, and the name goes with it.
#include "plugin/instance_lock.h"

#include <windows.h>

namespace r5::plugin {

instance_lock::~instance_lock() {
    if (held_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(held_));
}

lock_result instance_lock::acquire(const std::string &name) {
    if (name.empty() || name.size() >= MAX_PATH || name.find('\\') != std::string::npos)
        return lock_result::failed;
    HANDLE h = CreateMutexA(nullptr, FALSE, name.c_str());
    if (h == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED ? lock_result::already_running : lock_result::failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return lock_result::already_running;
    }
    if (held_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(held_));
    held_ = reinterpret_cast<intptr_t>(h);
    return lock_result::acquired;
}

}  // namespace r5::plugin
