#include "win_test_support.h"

#include <cstdlib>

namespace r5::wintest {

void set_env(const char *name, const char *value) {
    // _putenv keeps the C runtime's copy and the process environment alike;
    // "NAME=" removes the variable.
    const std::string entry = std::string(name) + "=" + (value != nullptr ? value : "");
    _putenv(entry.c_str());
}

std::string unique_name(const std::string &prefix) {
    static LONG count = 0;
    return prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(InterlockedIncrement(&count));
}

std::string wine_dos_path(const std::string &unix_path) {
    using convert_fn = WCHAR *(CDECL *)(const char *);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto convert = kernel != nullptr ? reinterpret_cast<convert_fn>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(kernel, "wine_get_dos_file_name")))
                                     : nullptr;
    if (convert == nullptr)
        return std::string();
    WCHAR *dos = convert(unix_path.c_str());
    if (dos == nullptr)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, dos, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, dos, -1, &out[0], n, nullptr, nullptr);
    HeapFree(GetProcessHeap(), 0, dos);
    if (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

void kill_process(HANDLE process) {
    TerminateProcess(process, 9);
    WaitForSingleObject(process, INFINITE);
}

}  // namespace r5::wintest
