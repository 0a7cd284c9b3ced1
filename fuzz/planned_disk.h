// A disk interface of the harness's in-process back end whose data-in answers to
// the reply block are bytes the harness plans from its input. Other blocks
// get the planned status and no data.
#pragma once

#include <cstdint>
#include <vector>

namespace r5::fuzz {

// The interface's path.
const char *planned_disk_path();
// Starts serving on first use.
void planned_disk_start();
// What the device answers from now on: a SCSI status and the reply bytes,
// cut to each request's data-in capacity.
void planned_disk_set(uint8_t scsi_status, const std::vector<uint8_t> &reply);

// True for the 12-byte block under which replies are read.
bool is_reply_block(const uint8_t *cdb);

}  // namespace r5::fuzz
