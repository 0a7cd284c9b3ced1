// The static site's file-system calls on Windows (plugin/static_fs.h):
// names resolved by opening them and asking for the final path
// (GetFinalPathNameByHandleW: links followed, short names and case made
// canonical, "\\?\" taken off, '\' turned into '/'), identity from the
// volume serial number and file index, and reads that do not follow a
// reparse point at the last part. A ':' past the drive (an alternate data
// stream, or a device) is never resolved.
#include "plugin/static_fs.h"

#include <windows.h>

#include <vector>

#include "platform/windows/wide_text.h"

namespace r5::plugin::static_fs {

namespace {

// Names longer than the wide file calls take are refused here.
std::wstring wide(const std::string &text) {
    return text.size() > 32767 ? std::wstring() : ::r5::platform::windows::utf8_to_wide(text);
}

std::string narrow(const wchar_t *text, size_t len) {
    if (len == 0)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), &out[0], n, nullptr, nullptr);
    return out;
}

// A path with a ':' anywhere but as the drive's ("C:"): a stream or device
// name, which this site never opens.
bool has_stream_colon(const std::string &path) {
    const size_t at = path.find(':');
    if (at == std::string::npos)
        return false;
    return at != 1 || path.find(':', 2) != std::string::npos;
}

class handle {
public:
    handle(const std::string &path, DWORD access, DWORD flags) {
        const std::wstring w = wide(path);
        if (!w.empty() && !has_stream_colon(path))
            h_ = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, flags, nullptr);
    }
    ~handle() {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;

    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

bool information(const handle &h, BY_HANDLE_FILE_INFORMATION &info) {
    return h.ok() && GetFileInformationByHandle(h.get(), &info) != 0;
}

identity identity_from(const BY_HANDLE_FILE_INFORMATION &info) {
    identity id;
    id.device = info.dwVolumeSerialNumber;
    id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

}  // namespace

bool resolve(const std::string &path, std::string &out) {
    // FILE_FLAG_BACKUP_SEMANTICS opens directories too; links are followed.
    handle h(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok())
        return false;
    std::vector<wchar_t> buf(MAX_PATH + 1);
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= buf.size())
        return false;
    std::wstring text(buf.data(), n);
    if (text.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        text = L"\\\\" + text.substr(8);
    else if (text.compare(0, 4, L"\\\\?\\") == 0)
        text = text.substr(4);
    for (wchar_t &c : text) {
        if (c == L'\\')
            c = L'/';
    }
    // A root directory comes back as "C:/"; everything else without a
    // trailing '/'.
    if (text.size() > 3 && text.back() == L'/')
        text.pop_back();
    out = narrow(text.data(), text.size());
    return !out.empty() && !has_stream_colon(out);
}

kind kind_of(const std::string &path) {
    handle h(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION info;
    if (!information(h, info))
        return kind::missing;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return kind::directory;
    return GetFileType(h.get()) == FILE_TYPE_DISK ? kind::regular : kind::other;
}

bool identity_of(const std::string &path, identity &out) {
    handle h(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION info;
    if (!information(h, info))
        return false;
    out = identity_from(info);
    return true;
}

read_result read_file(const std::string &path, size_t max, std::string &body, identity &id) {
    handle h(path, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
    BY_HANDLE_FILE_INFORMATION info;
    if (!information(h, info) || GetFileType(h.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return read_result::not_regular;
    id = identity_from(info);
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max)
        return read_result::too_large;
    body.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < body.size()) {
        DWORD n = 0;
        if (!ReadFile(h.get(), &body[got], static_cast<DWORD>(body.size() - got), &n, nullptr) || n == 0)
            break;
        got += n;
    }
    body.resize(got);  // a file that shrank meanwhile
    return read_result::ok;
}

}  // namespace r5::plugin::static_fs
