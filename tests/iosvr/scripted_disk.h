// Test support: a disk interface on the virtual device bus played by the
// test. Listens on a SOCK_SEQPACKET socket in a bus directory, records every
// SCSI request it gets and answers it through a script; any number of
// connections at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "scsi_script.h"
#include "seqpacket_listener.h"

namespace r5::test {

class scripted_disk {
public:
    using script = std::function<scsi_answer(const scsi_request &)>;

    scripted_disk(const std::string &bus_dir, const std::string &name, script answer);
    ~scripted_disk();
    scripted_disk(const scripted_disk &) = delete;
    scripted_disk &operator=(const scripted_disk &) = delete;

    std::vector<scsi_request> requests();
    void clear();

private:
    void serve();
    bool answer_one(int fd);

    std::string path_;
    script answer_;
    platform::unique_fd listen_fd_;
    wake_pipe wake_;
    std::mutex mutex_;
    std::vector<scsi_request> requests_;
    std::thread thread_;
};

}  // namespace r5::test
