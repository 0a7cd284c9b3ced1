/*
 * Turns a filter into device paths, and a path into a device object, for the HID and disk
 * discoverers. Each enumerate asks the platform for no more paths than out still has room for.
 * append_paths then skips empty or over-long paths and stops once out is full. Each make_device
 * returns a newly allocated object of the matching device class.
 */
#include "device/discoverers.h"

#include "device/device_winhid_hs.h"
#include "device/device_winscsi.h"
#include "platform/hid_port.h"
#include "platform/scsi_port.h"

namespace r5 {

namespace {

// Appends paths that fit a path buffer until out holds discover_max_paths.
size_t append_paths(const std::vector<std::string> &found, std::vector<std::string> &out) {
    // Counts only the paths actually appended, so the result can be smaller than found.size().
    size_t added = 0;
    for (const std::string &p : found) {
        if (out.size() >= discover_max_paths)
            break;
        if (p.empty() || p.size() >= device_path_max)
            continue;  // a cut path would name another device
        out.push_back(p);
        ++added;
    }
    return added;
}

size_t room(const std::vector<std::string> &out) {
    return out.size() < discover_max_paths ? discover_max_paths - out.size() : 0;
}

}  // namespace

size_t winhid_discover::enumerate(const char *filter, std::vector<std::string> &out) {
    // A null filter is parsed as empty text. When no pattern comes out of it, nothing is
    // enumerated.
    std::vector<std::string> patterns = parse_hid_patterns(filter != nullptr ? filter : "");
    if (patterns.empty() || room(out) == 0)
        return 0;
    return append_paths(platform::enumerate_hid(patterns, room(out)), out);
}

device_base *winhid_discover::make_device(const std::string &path) {
    return new device_winhid_hs(path.c_str());
}

size_t windevice_discover::enumerate(const char *filter, std::vector<std::string> &out) {
    // Null or empty filter text, or a list with no room left, returns 0 without asking the
    // platform.
    if (filter == nullptr || filter[0] == '\0' || room(out) == 0)
        return 0;
    return append_paths(platform::enumerate_disks(filter, room(out)), out);
}

device_base *windevice_discover::make_device(const std::string &path) {
    return new device_winscsi(path.c_str());
}

}  // namespace r5
