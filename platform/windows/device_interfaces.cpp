// Walks a SetupAPI device information set of present interfaces.
#include "platform/windows/device_interfaces.h"

#include <setupapi.h>

#include "platform/path_text.h"

namespace r5::platform::win {

const GUID disk_interface_class = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

namespace {

// Detail records longer than this are not device paths we could use.
constexpr DWORD detail_max = 64 * 1024;
// A bound on the walk, in case the set keeps failing without ending.
constexpr DWORD index_max = 4096;

bool interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data, std::string *path) {
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &need, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= sizeof(DWORD) || need > detail_max)
        return false;
    // DWORD elements keep the record aligned.
    std::vector<DWORD> buf((need + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, data, detail, need, nullptr, nullptr))
        return false;
    const char *begin = detail->DevicePath;
    const char *end = reinterpret_cast<const char *>(buf.data()) + need;
    size_t len = 0;
    while (begin + len < end && begin[len] != '\0')
        ++len;
    *path = std::string(begin, len);
    return true;
}

}  // namespace

std::vector<std::string> present_interfaces(const GUID &interface_class) {
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevsA(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    for (DWORD i = 0; i < index_max; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, i, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }
        std::string path;
        if (!interface_path(set, &data, &path) || path.empty() || path.size() > path_text_max)
            continue;
        paths.push_back(lower_ascii(path));
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

}  // namespace r5::platform::win
