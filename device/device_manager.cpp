// device_manager: the process-wide list of device objects, filled through
// the HID, disk and pipe discoverers and the class rule for each path.
#include "device/device_manager.h"

#include <cstring>

#include "device/device_winhid.h"
#include "device/device_winhid_ctrl_io.h"
#include "device/device_winhid_hs.h"
#include "device/device_winrpc.h"
#include "device/device_winscsi.h"
#include "device/discoverers.h"
#include "platform/hid_port.h"
#include "platform/protected_mode.h"

namespace r5 {

namespace {
// A HID output report of exactly this many bytes selects the whole-frame class.
constexpr size_t whole_frame_report_len = 1093;
#ifdef R5_HOST_BUILD
constexpr size_t chunk_report_len = 65;
#endif
}  // namespace

// Rules apply in order, and the first match wins. Example: output 65, input 65, feature 0 falls
// through to chunked on device builds, but the host build returns feature_polled.
hid_class choose_hid_class(int query_result, const platform::hid_report_lengths &lengths) {
    if (query_result != 0)
        return hid_class::chunked;  // capabilities unreadable
    if (lengths.output == whole_frame_report_len)
        return hid_class::whole_frame;
    if (lengths.input == 0 && lengths.feature > 0)
        return hid_class::feature_polled;  // it answers only by feature reports
#ifdef R5_HOST_BUILD
    if (lengths.output == chunk_report_len)
        return hid_class::feature_polled;
#endif
    return hid_class::chunked;
}

device_manager::device_manager()
    : disk_(new windevice_discover), hid_(new winhid_discover), rpc_(new winrpc_discover) {}

device_manager::~device_manager() {
    list_.destroy_objects<device_base>();
    delete disk_;
    delete hid_;
    delete rpc_;
}

void device_manager::ask_protected_mode() {
    // Only a successful query sets pm_answered_. After a failed query the next enumerate asks
    // again, and use_pipe_ keeps its earlier value.
    if (pm_answered_)
        return;
    bool answer = false;
    if (platform::protected_mode_query(&answer)) {
        use_pipe_ = answer;
        pm_answered_ = true;
    }
}

size_t device_manager::enumerate(const char *filter, std::vector<std::string> &out) {
    device_filter f = parse_device_filter(filter);
    // A filter with fewer than two fields adds no paths. HID paths are appended before disk or
    // pipe paths.
    if (!f.valid)
        return 0;
    size_t before = out.size();
    if (!f.hid_list.empty())
        hid_->enumerate(f.hid_list.c_str(), out);
    if (!f.disk_match.empty()) {
        ask_protected_mode();
        device_discover *disk = use_pipe_ ? rpc_ : disk_;
        disk->enumerate(f.disk_match.c_str(), out);
    }
    // The cap counts entries out held before the call, but the result is only the number this call
    // added.
    if (out.size() > discover_max_paths)
        out.resize(discover_max_paths);
    return out.size() - before;
}

device_base *device_manager::make_device(const std::string &path) {
    const char *p = path.c_str();
    // The class is chosen by a case-sensitive "hid" anywhere in the path. Other paths use the pipe
    // or SCSI class as decided by the last answered protected-mode query.
    if (path.find("hid") != std::string::npos) {
        platform::hid_report_lengths lengths;
        switch (choose_hid_class(platform::hid_report_lengths_of(path, &lengths), lengths)) {
        case hid_class::whole_frame: return new device_winhid(p);
        case hid_class::feature_polled: return new device_winhid_ctrl_io(p);
        case hid_class::chunked: break;
        }
        return new device_winhid_hs(p);
    }
    if (use_pipe_)
        return new device_winrpc(p);
    return new device_winscsi(p);
}

int device_manager::remove(mk_node *node) {
    // Only a node linked in this list is freed. A foreign or null node returns 1 with nothing
    // deleted.
    if (node == nullptr || !list_.contains_node(node))
        return 1;
    device_base *dev = static_cast<device_base *>(node->data);
    list_.unlink(dev);
    delete dev;
    return 0;
}

int device_manager::remove_device(device_base *dev) {
    if (dev == nullptr || !list_.contains(dev))
        return 1;
    list_.unlink(dev);
    delete dev;
    return 0;
}

device_manager &the_device_manager() {
    // Made on first use and destroyed at process exit, deleting every device object then.
    static device_manager manager;
    return manager;
}

}  // namespace r5
