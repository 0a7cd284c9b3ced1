// HID on SetupAPI, hid.dll and overlapped file I/O.
//
// Windows moves exactly one report per read or write, of the length the
// device's capabilities give (report id first): shorter output reports are
// completed with zero bytes, input and feature reports are read whole and
// cut to the caller's capacity.
#include "platform/windows/win_hid.h"

#include <windows.h>
#include <winioctl.h>

// mingw-w64's HID headers declare C functions without C linkage of their own.
extern "C" {
#include <hidclass.h>
#include <hidsdi.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/path_text.h"
#include "platform/windows/device_interfaces.h"
#include "platform/windows/overlapped_io.h"

namespace r5::platform::winhid {

namespace {

struct report_lengths {
    size_t input = 0;
    size_t output = 0;
    size_t feature = 0;
};

bool read_caps(HANDLE h, report_lengths *out) {
    PHIDP_PREPARSED_DATA pp = nullptr;
    if (!HidD_GetPreparsedData(h, &pp))
        return false;
    HIDP_CAPS caps{};
    const bool ok = HidP_GetCaps(pp, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(pp);
    if (ok) {
        out->input = caps.InputReportByteLength;
        out->output = caps.OutputReportByteLength;
        out->feature = caps.FeatureReportByteLength;
    }
    return ok;
}

class win_hid_port final : public hid_port {
public:
    win_hid_port(std::unique_ptr<win::overlapped_device> dev, const report_lengths &lengths)
        : dev_(std::move(dev)), lengths_(lengths) {}

    io_result write_report(const uint8_t *report, size_t len, uint32_t timeout_ms) override {
        if (report == nullptr || len == 0 || len > hid_report_max)
            return io_result::failed;
        // A report longer than the device's own cannot be sent whole.
        if (lengths_.output != 0 && len > lengths_.output)
            return io_result::failed;
        const size_t wire = std::max(len, lengths_.output);
        std::vector<uint8_t> buf(wire, 0);
        std::memcpy(buf.data(), report, len);
        DWORD done = 0;
        const io_result r = dev_->write(buf.data(), static_cast<DWORD>(wire), timeout_ms, &done);
        if (r != io_result::ok)
            return r;
        return done == wire ? io_result::ok : io_result::failed;
    }

    io_result read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        const size_t wire = lengths_.input != 0 ? lengths_.input : std::min(cap, hid_report_max);
        if (wire > hid_report_max)
            return io_result::failed;
        std::vector<uint8_t> tmp(wire, 0);
        DWORD done = 0;
        const io_result r = dev_->read(tmp.data(), static_cast<DWORD>(wire), timeout_ms, &done);
        if (r != io_result::ok)
            return r;
        if (done == 0)
            return io_result::failed;
        *got = std::min<size_t>(done, cap);
        std::memcpy(buf, tmp.data(), *got);
        return io_result::ok;
    }

    bool flush_input() override { return HidD_FlushQueue(dev_->handle()) != FALSE; }

    // IOCTL_HID_GET_FEATURE is what HidD_GetFeature sends; issued here as
    // an overlapped request so that it is bounded by the time-out like
    // every other transfer on the handle.
    io_result get_feature(uint8_t report_id, uint8_t *buf, size_t cap, size_t *got,
                          uint32_t timeout_ms) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        const size_t wire = lengths_.feature != 0 ? lengths_.feature : std::min(cap, hid_report_max);
        if (wire > hid_report_max)
            return io_result::failed;
        std::vector<uint8_t> tmp(wire, 0);
        tmp[0] = report_id;
        DWORD done = 0;
        const io_result r = dev_->control(IOCTL_HID_GET_FEATURE, nullptr, 0, tmp.data(),
                                          static_cast<DWORD>(wire), timeout_ms, &done);
        if (r != io_result::ok)
            return r;
        // The report's length is the request's, whatever count the driver
        // gives back.
        *got = std::min(wire, cap);
        std::memcpy(buf, tmp.data(), *got);
        return io_result::ok;
    }

private:
    std::unique_ptr<win::overlapped_device> dev_;
    report_lengths lengths_;
};

}  // namespace

std::vector<std::string> present() {
    GUID hid_class;
    HidD_GetHidGuid(&hid_class);
    return win::present_interfaces(hid_class);
}

std::vector<std::string> enumerate(const std::vector<std::string> &patterns, size_t max_paths) {
    std::vector<std::string> paths;
    for (const std::string &path : present()) {
        if (paths.size() >= max_paths)
            break;
        if (contains_any(path, patterns))
            paths.push_back(path);
    }
    return paths;
}

std::unique_ptr<hid_port> open(const std::string &path, int *error) {
    DWORD err = 0;
    std::unique_ptr<win::overlapped_device> dev = win::overlapped_device::open(path, &err);
    if (!dev) {
        if (error != nullptr)
            *error = err != 0 ? static_cast<int>(err) : ERROR_GEN_FAILURE;
        return nullptr;
    }
    report_lengths lengths;
    read_caps(dev->handle(), &lengths);  // without them, the caller's lengths are used
    return std::make_unique<win_hid_port>(std::move(dev), lengths);
}

int output_report_length(const std::string &path) {
    hid_report_lengths lengths;
    const int rc = report_lengths_of(path, &lengths);
    return rc != 0 ? rc : static_cast<int>(lengths.output);
}

int report_lengths_of(const std::string &path, hid_report_lengths *out) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    report_lengths lengths;
    const bool ok = read_caps(h, &lengths);
    CloseHandle(h);
    if (!ok)
        return -2;
    out->input = lengths.input;
    out->output = lengths.output;
    out->feature = lengths.feature;
    out->numbered = false;
    return 0;
}

}  // namespace r5::platform::winhid
