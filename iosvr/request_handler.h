// Answers one request message of the I/O service. Every request is treated
// as hostile: wrong magic, unknown operation, a length beyond the message, an
// unknown handle or a path that is not one of the service's devices gives a
// non-zero result and changes nothing; a message whose size does not fit
// its operation is not answered at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "iosvr/device_table.h"

namespace r5::iosvr {

class request_handler {
public:
    explicit request_handler(size_t max_open = default_max_open) : table_(max_open) {}

    // Builds the reply to req (size bytes) in reply. false when the message
    // has the wrong size: the connection is then closed without a reply.
    // Safe to call from several threads; device work runs one at a time.
    bool handle(const uint8_t *req, size_t size, std::vector<uint8_t> &reply);

private:
    void on_enumerate(const uint8_t *req, uint8_t *rep);
    void on_open(const uint8_t *req, uint8_t *rep);
    void on_close(const uint8_t *req, uint8_t *rep);
    void on_send(const uint8_t *req, uint8_t *rep);
    void on_receive(const uint8_t *req, uint8_t *rep);
    void on_transmit(const uint8_t *req, uint8_t *rep);
    void on_raw_send(const uint8_t *req, uint8_t *rep);
    void on_raw_receive(const uint8_t *req, uint8_t *rep);

    std::mutex mutex_;
    device_table table_;
};

}  // namespace r5::iosvr
