// Named mutexes on Windows kernel mutexes (see platform/named_mutex.h).
//
// Each is created with a security descriptor whose access list is null, so
// that processes of every user can open it; an existing one is opened. A
// process that may not open it with full access (a lower integrity level)
// opens it with the two rights that waiting and releasing need.
// Ownership, recursion and abandonment are the kernel's.
#include "platform/named_mutex.h"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/mutex_name.h"

namespace r5::platform {

namespace {

class win_named_mutex final : public named_mutex {
public:
    explicit win_named_mutex(HANDLE h) : handle_(h) {}
    ~win_named_mutex() override { CloseHandle(handle_); }

    wait_result wait(uint32_t timeout_ms) override {
        switch (WaitForSingleObject(handle_, timeout_ms)) {
        case WAIT_OBJECT_0: return wait_result::acquired;
        case WAIT_ABANDONED: return wait_result::abandoned;  // ours now, one hold
        case WAIT_TIMEOUT: return wait_result::timeout;
        default: return wait_result::failed;
        }
    }

    bool release() override { return ReleaseMutex(handle_) != FALSE; }

private:
    HANDLE handle_;
};

}  // namespace

std::unique_ptr<named_mutex> open_named_mutex(const std::string &name) {
    const std::string object = win::mutex_object_name(name, std::getenv("R5_MUTEX_NAMESPACE"));
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
        return nullptr;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    HANDLE h = CreateMutexA(&sa, FALSE, object.c_str());
    if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, object.c_str());
    if (h == nullptr)
        return nullptr;
    return std::make_unique<win_named_mutex>(h);
}

// A Windows name lasts as long as a handle to it is open; it cannot be
// taken away from the processes that hold one.
bool remove_named_mutex(const std::string &) { return false; }

}  // namespace r5::platform
