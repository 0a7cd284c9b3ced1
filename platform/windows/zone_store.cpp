// The zone settings' store on Windows (plugin/zone_settings.h): 32-bit
// values under HKEY_CURRENT_USER, the key made when it is missing. A write
// that fails is left as it is: the program runs without it.
#include "plugin/zone_settings.h"

#include <windows.h>

namespace r5::plugin {

namespace {

class registry_zone_store : public zone_store {
public:
    void set_dword(const std::string &key, const std::string &value_name, uint32_t value) override {
        HKEY h = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
            return;
        const DWORD data = value;
        RegSetValueExA(h, value_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&data),
                       sizeof data);
        RegCloseKey(h);
    }
};

}  // namespace

zone_store &platform_zone_store() {
    static registry_zone_store store;
    return store;
}

}  // namespace r5::plugin
