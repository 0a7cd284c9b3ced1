// Test support: a disk interface of an in-process back end played by the
// test. Records every SCSI request and answers it through a script; an
// answer that drops the connection fails that request and every later one
// on the same connection, as a device that went away.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inproc_backend.h"
#include "scsi_script.h"

namespace r5::test {

class inproc_disk {
public:
    using script = std::function<scsi_answer(const scsi_request &)>;

    // Adds the interface name to backend; removed on destruction.
    inproc_disk(std::shared_ptr<platform::inproc_backend> backend, const std::string &name, script answer);
    ~inproc_disk();
    inproc_disk(const inproc_disk &) = delete;
    inproc_disk &operator=(const inproc_disk &) = delete;

    std::vector<scsi_request> requests();
    void clear();

private:
    std::shared_ptr<platform::inproc_backend> backend_;
    std::string name_;
    script answer_;
    std::mutex mutex_;
    std::vector<scsi_request> requests_;
};

}  // namespace r5::test
