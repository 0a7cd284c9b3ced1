// The device layer's HID and disk ports on Windows: every path is a SetupAPI
// interface path, so discovery and opening go straight to the Windows back
// ends (there is no virtual device bus here).
#include "platform/hid_port.h"
#include "platform/scsi_port.h"
#include "platform/windows/win_disk.h"
#include "platform/windows/win_hid.h"

namespace r5::platform {

std::vector<std::string> enumerate_hid(const std::vector<std::string> &patterns, size_t max_paths) {
    return winhid::enumerate(patterns, max_paths);
}

std::unique_ptr<hid_port> open_hid(const std::string &path, int *error) { return winhid::open(path, error); }

int hid_output_report_length(const std::string &path) { return winhid::output_report_length(path); }

int hid_report_lengths_of(const std::string &path, hid_report_lengths *out) {
    return winhid::report_lengths_of(path, out);
}

std::vector<std::string> enumerate_disks(const std::string &match_text, size_t max_paths) {
    return windisk::enumerate(match_text, max_paths);
}

std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error) {
    return windisk::open(path, error);
}

}  // namespace r5::platform
