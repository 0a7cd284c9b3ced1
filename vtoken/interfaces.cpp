// Interface names and links.
#include "interfaces.h"

#include "disk_link.h"
#include "hid_link.h"

#include <algorithm>
#include <cctype>

namespace r5::vtoken {

// Each byte is lowered through unsigned char, so bytes above 127 never reach tolower as negative
// values. For example, "AB12" becomes "ab12".
std::string interface_name(interface_kind kind, const std::string &serial) {
    std::string s = serial;
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (kind == interface_kind::disk)
        return "usbstor#disk&ven_quibex&prod_r5&rev_1.00#" + s;
    return "hid#vid_7d3e&pid_4e9d#" + s;
}

// Every call builds a new link, so no two connections share frame assembly or queued replies.
std::unique_ptr<link> make_link(interface_kind kind, token &t, link_faults &faults) {
    switch (kind) {
    case interface_kind::hid: return std::make_unique<hid_link>(t, faults, hid_kind::chunked);
    case interface_kind::hid_whole: return std::make_unique<hid_link>(t, faults, hid_kind::whole);
    case interface_kind::hid_feature: return std::make_unique<hid_link>(t, faults, hid_kind::feature);
    case interface_kind::disk: return std::make_unique<disk_link>(t, faults);
    }
    // Reached only for a value outside the enum's four kinds.
    return nullptr;
}

}  // namespace r5::vtoken
