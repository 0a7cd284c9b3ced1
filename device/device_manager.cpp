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
constexpr int whole_frame_report_len = 1093;
#ifdef R5_HOST_BUILD
constexpr int feature_polled_report_len = 65;
#endif
}  // namespace

device_manager::device_manager()
    : disk_(new windevice_discover), hid_(new winhid_discover), rpc_(new winrpc_discover) {}

device_manager::~device_manager() {
    list_.destroy_objects<device_base>();
    delete disk_;
    delete hid_;
    delete rpc_;
}

void device_manager::ask_protected_mode() {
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
    if (out.size() > discover_max_paths)
        out.resize(discover_max_paths);
    return out.size() - before;
}

device_base *device_manager::make_device(const std::string &path) {
    const char *p = path.c_str();
    if (path.find("hid") != std::string::npos) {
        int report_len = platform::hid_output_report_length(path);
        if (report_len == whole_frame_report_len)
            return new device_winhid(p);
#ifdef R5_HOST_BUILD
        if (report_len == feature_polled_report_len)
            return new device_winhid_ctrl_io(p);
#endif
        return new device_winhid_hs(p);
    }
    if (use_pipe_)
        return new device_winrpc(p);
    return new device_winscsi(p);
}

int device_manager::remove(mk_node *node) {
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
    static device_manager manager;
    return manager;
}

}  // namespace r5
