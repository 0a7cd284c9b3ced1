// Atomic file replacement on Windows: write, FlushFileBuffers, then
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH (the
// rename is on the disk when it returns). Paths are UTF-8.
#include "file_replace.h"

#include <windows.h>

#include <cerrno>
#include "platform/windows/wide_text.h"

namespace r5::vtoken {

namespace {}  // namespace

bool replace_file(const std::string &path, const std::string &text) {
    const std::wstring target = platform::windows::utf8_to_wide(path);
    const std::wstring tmp = platform::windows::utf8_to_wide(path + ".new");
    if (target.empty() || tmp.empty() || text.size() > 0x7FFFFFFF) {
        errno = EINVAL;
        return false;
    }
    HANDLE h =
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok ||
        !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(tmp.c_str());
        errno = EIO;
        return false;
    }
    return true;
}

}  // namespace r5::vtoken
