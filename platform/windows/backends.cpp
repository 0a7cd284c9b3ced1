// The device back ends of a Windows process: SetupAPI's HID interfaces
// (hid.dll capabilities, overlapped reports), its disk interfaces (SCSI
// pass-through) and the I/O service's named pipe, behind the same registry
// as Linux's back ends. A test run may swap them all for an in-process token
// (test_token_source.h).
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/backend_registry.h"
#include "platform/windows/rpc_pipe.h"
#include "platform/windows/test_token_source.h"
#include "platform/windows/win_disk.h"
#include "platform/windows/win_hid.h"

namespace r5::platform {

namespace {

// The registry's errors are errno values: ENOENT for an interface that is
// not there, the nearest errno for the rest.
int errno_of(int system_error) {
    switch (system_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DEV_NOT_EXIST: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return EBUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

class hid_backend final : public device_backend {
public:
    const char *name() const override { return "windows-hid"; }
    std::vector<std::string> hid_paths() override { return winhid::present(); }
    std::unique_ptr<hid_port> open_hid(const std::string &path, int *error) override {
        int err = 0;
        std::unique_ptr<hid_port> port = winhid::open(path, &err);
        if (!port)
            *error = errno_of(err);
        return port;
    }
    int hid_capabilities(const std::string &path, hid_report_lengths *out) override {
        const int rc = winhid::report_lengths_of(path, out);
        if (rc == 0)
            return 0;
        return rc == -2 ? EIO : ENOENT;
    }
};

class disk_backend final : public device_backend {
public:
    const char *name() const override { return "windows-disk"; }
    std::vector<std::string> disk_paths() override { return windisk::present(); }
    std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error) override {
        int err = 0;
        std::unique_ptr<scsi_port> port = windisk::open(path, &err);
        if (!port)
            *error = errno_of(err);
        return port;
    }
};

class pipe_backend final : public device_backend {
public:
    const char *name() const override { return "io-service-pipe"; }
    std::optional<service_call_result> call_io_service(uint8_t *msg, size_t size) override {
        return winpipe::call(msg, size);
    }
};

std::atomic<win::backend_source> test_source{nullptr};

}  // namespace

namespace win {

void set_test_token_source(backend_source source) { test_source.store(source); }

bool test_token_requested() {
    const char *value = std::getenv("R5_TEST_INPROC_TOKEN");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace win

backend_list default_backends() {
    const win::backend_source source = test_source.load();
    if (source != nullptr && win::test_token_requested())
        return source();
    // Never destroyed, as the registry: ports may still close at exit.
    static const auto *machine = new backend_list{
        std::make_shared<hid_backend>(), std::make_shared<disk_backend>(), std::make_shared<pipe_backend>()};
    return *machine;
}

}  // namespace r5::platform
