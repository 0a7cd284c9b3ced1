// Test support: one SCSI request as a scripted disk sees it, and the
// answer its script gives.
#pragma once

#include <cstdint>
#include <vector>

namespace r5::test {

struct scsi_request {
    std::vector<uint8_t> cdb;  // cdb_len bytes
    bool data_in = false;
    uint32_t capacity = 0;
    std::vector<uint8_t> data_out;
};

struct scsi_answer {
    bool drop_connection = false;  // close instead of answering
    uint8_t status = 0;
    std::vector<uint8_t> data_in;
};

}  // namespace r5::test
