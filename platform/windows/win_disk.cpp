// SCSI pass-through on Windows.
//
// One request is the pass-through record followed by a 32-byte sense area,
// used as both input and output of DeviceIoControl. The data travel through
// a buffer of our own, aligned for any adapter's alignment mask up to 64
// bytes, so that the caller's buffer is never handed to the driver.
#include "platform/windows/win_disk.h"

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/windows/device_interfaces.h"
#include "platform/windows/overlapped_io.h"

namespace r5::platform::windisk {

namespace {

constexpr size_t sense_len = 32;

struct pass_through_request {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;  // puts the sense area on a double-word boundary
    UCHAR sense[sense_len];
};

#ifndef _WIN64
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44, "pass-through record as the driver reads it");
static_assert(offsetof(pass_through_request, sense) == 48, "sense area offset");
static_assert(sizeof(pass_through_request) == 80, "request size");
#endif

// Time allowed to the media-change switch.
constexpr uint32_t media_change_timeout_ms = 1000;
constexpr size_t data_alignment = 64;

class aligned_buffer {
public:
    explicit aligned_buffer(size_t len) : storage_(len + data_alignment, 0) {
        const auto at = reinterpret_cast<uintptr_t>(storage_.data());
        offset_ = (data_alignment - at % data_alignment) % data_alignment;
    }
    uint8_t *data() { return storage_.data() + offset_; }

private:
    std::vector<uint8_t> storage_;
    size_t offset_ = 0;
};

class win_scsi_port final : public scsi_port {
public:
    explicit win_scsi_port(std::unique_ptr<win::overlapped_device> dev) : dev_(std::move(dev)) {}

    // The request's own limit (TimeOutValue) is in whole seconds: timeout_ms
    // rounded up. The wait for completion is timeout_ms itself; a request
    // still running then is cancelled.
    scsi_result run(const uint8_t *cdb, size_t cdb_len, scsi_direction dir, uint8_t *data, size_t len,
                    uint32_t timeout_ms) override {
        scsi_result res;
        pass_through_request req{};
        if (cdb == nullptr || cdb_len == 0 || cdb_len > sizeof req.sptd.Cdb || len > scsi_data_max ||
            (len > 0 && data == nullptr))
            return res;
        aligned_buffer buf(len);
        if (dir == scsi_direction::out && len > 0)
            std::memcpy(buf.data(), data, len);

        req.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        req.sptd.PathId = 0;
        req.sptd.TargetId = 1;
        req.sptd.Lun = 0;
        req.sptd.CdbLength = static_cast<UCHAR>(cdb_len);
        req.sptd.SenseInfoLength = sense_len;
        if (len == 0)
            req.sptd.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        else
            req.sptd.DataIn = dir == scsi_direction::in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
        req.sptd.DataTransferLength = static_cast<ULONG>(len);
        const uint32_t secs = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
        req.sptd.TimeOutValue = std::max<uint32_t>(secs, 1);
        req.sptd.DataBuffer = len > 0 ? buf.data() : nullptr;
        req.sptd.SenseInfoOffset = offsetof(pass_through_request, sense);
        std::memcpy(req.sptd.Cdb, cdb, cdb_len);

        DWORD returned = 0;
        res.io = dev_->control(IOCTL_SCSI_PASS_THROUGH_DIRECT, &req, sizeof req, &req, sizeof req, timeout_ms,
                               &returned);
        if (res.io != io_result::ok)
            return res;
        if (returned == 0) {
            res.io = io_result::failed;
            return res;
        }
        res.scsi_status = req.sptd.ScsiStatus;
        res.moved = std::min<size_t>(req.sptd.DataTransferLength, len);
        if (dir == scsi_direction::in && res.moved > 0)
            std::memcpy(data, buf.data(), res.moved);
        return res;
    }

    // Media arrival and removal events would otherwise be raised for the
    // device while commands go to it. Best effort: the outcome is not used.
    void disable_media_change() override {
        PREVENT_MEDIA_REMOVAL off{};
        off.PreventMediaRemoval = TRUE;
        DWORD returned = 0;
        dev_->control(IOCTL_STORAGE_MCN_CONTROL, &off, sizeof off, nullptr, 0, media_change_timeout_ms,
                      &returned);
    }

private:
    std::unique_ptr<win::overlapped_device> dev_;
};

}  // namespace

std::vector<std::string> present() { return win::present_interfaces(win::disk_interface_class); }

std::vector<std::string> enumerate(const std::string &match_text, size_t max_paths) {
    std::vector<std::string> paths;
    if (match_text.empty())
        return paths;
    for (const std::string &path : present()) {
        if (paths.size() >= max_paths)
            break;
        if (path.find(match_text) != std::string::npos)
            paths.push_back(path);
    }
    return paths;
}

std::unique_ptr<scsi_port> open(const std::string &path, int *error) {
    DWORD err = 0;
    std::unique_ptr<win::overlapped_device> dev = win::overlapped_device::open(path, &err);
    if (!dev) {
        if (error != nullptr)
            *error = err != 0 ? static_cast<int>(err) : ERROR_GEN_FAILURE;
        return nullptr;
    }
    return std::make_unique<win_scsi_port>(std::move(dev));
}

}  // namespace r5::platform::windisk
