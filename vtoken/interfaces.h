// The interfaces a token shows: their kinds, the path names the bus and the
// platform give them, and the link that serves one connection of each.
#pragma once

#include "link.h"
#include "link_faults.h"
#include "token.h"

#include <memory>
#include <string>

namespace r5::vtoken {

enum class interface_kind { hid, hid_whole, hid_feature, disk };

// "hid#vid_7d3e&pid_4e9d#<serial>" for every HID kind,
// "usbstor#disk&ven_quibex&prod_r5&rev_1.00#<serial>" for the disk, with the
// serial in lower case.
std::string interface_name(interface_kind kind, const std::string &serial);

// A fresh link for one connection (each keeps its own frame assembly).
std::unique_ptr<link> make_link(interface_kind kind, token &t, link_faults &faults);

}  // namespace r5::vtoken
