// The HID and disk discoverers the manager enumerates through. Each is a
// device_discover of its own (with an empty list); the manager only uses
// their enumerate.
#pragma once

#include "device/device_manager.h"

namespace r5 {

// enumerate(filter = HID match list, "|"-separated, up to 12 patterns).
class winhid_discover : public device_discover {
public:
    size_t enumerate(const char *filter, std::vector<std::string> &out) override;

protected:
    device_base *make_device(const std::string &path) override;
};

// enumerate(filter = disk match text).
class windevice_discover : public device_discover {
public:
    size_t enumerate(const char *filter, std::vector<std::string> &out) override;

protected:
    device_base *make_device(const std::string &path) override;
};

}  // namespace r5
