// On Linux there are no browser zone settings to write: the store keeps
// nothing.
#include "plugin/zone_settings.h"

namespace r5::plugin {

namespace {

class null_zone_store : public zone_store {
public:
    void set_dword(const std::string &, const std::string &, uint32_t) override {}
};

}  // namespace

zone_store &platform_zone_store() {
    static null_zone_store store;
    return store;
}

}  // namespace r5::plugin
