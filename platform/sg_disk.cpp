// SCSI pass-through to real disks.
#include "platform/sg_disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <scsi/sg_pt.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"

namespace r5::platform::sg_disk {

namespace {

// Size of the sense buffer given to each pass-through request that run() builds.
constexpr size_t sense_len = 32;

// Accepts "sd" followed by one or more lower-case letters, such as "sda" or "sdab". A partition
// such as "sda1" and the bare "sd" are both refused.
bool is_sd_name(const std::string &name) {
    return name.size() > 2 && name.compare(0, 2, "sd") == 0 &&
           std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Returns the first line of a sysfs attribute file without its newline. It returns "" when the
// file cannot be opened or is empty, so a missing vendor, model or rev becomes an empty field of
// the path text.
std::string first_line(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Returns the canonical path with every symbolic link resolved, or "" when realpath fails. The
// buffer that realpath allocates is released with std::free.
std::string real_path(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return "";
    std::string out = real;
    std::free(real);
    return out;
}

// Whether the disk hangs off a USB controller, as USB mass storage does:
// its device lies below a "usb" node of the device tree.
bool is_usb_disk(const std::string &sys_root, const std::string &block_dir, const std::string &name) {
    // Both paths are resolved, so the device's real location can be compared with the resolved
    // root.
    const std::string root = real_path(sys_root);
    const std::string dev = real_path(block_dir + "/" + name + "/device");
    // A device link that does not resolve, or that resolves outside sys_root, does not count as
    // USB. The search for "/usb" starts after the root, so a root path that itself contains "/usb"
    // cannot make a match.
    if (root.empty() || dev.compare(0, root.size(), root) != 0)
        return false;
    return dev.find("/usb", root.size()) != std::string::npos;
}

// A disk path as enumerate() shapes it.
bool is_disk_path(const std::string &path) {
    // Example: "usbstor#disk&ven_x&prod_y&rev_z#/dev/sdb" gives node "/dev/sdb", which passes.
    // "/dev/sdb1" fails on the digit, and "/dev/sd" fails on its length.
    const std::string node = path_node(path);
    return path.compare(0, 8, "usbstor#") == 0 && node.compare(0, 7, "/dev/sd") == 0 && node.size() > 7 &&
           node.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 7) == std::string::npos;
}

// The descriptor that libsgutils2 opened, closed through it.
class sg_fd {
public:
    explicit sg_fd(int fd) : fd_(fd) {}
    // The descriptor is taken back from unique_fd with release() and closed through
    // scsi_pt_close_device. It is therefore closed once, by the library that opened it, and never
    // by unique_fd's own close().
    ~sg_fd() { scsi_pt_close_device(fd_.release()); }
    sg_fd(const sg_fd &) = delete;
    sg_fd &operator=(const sg_fd &) = delete;
    int get() const { return fd_.get(); }

private:
    unique_fd fd_;
};

// Each run() builds a new pass-through object and frees it before returning, so no request state
// carries over from one command to the next.
class sg_port final : public scsi_port {
public:
    explicit sg_port(int fd) : fd_(fd) {}

    // The request's own limit is in whole seconds, so timeout_ms is rounded
    // up to the next second.
    scsi_result run(const uint8_t *cdb, size_t cdb_len, scsi_direction dir, uint8_t *data, size_t len,
                    uint32_t timeout_ms) override {
        scsi_result res;
        // Invalid arguments return the default result, failed with nothing moved, before any
        // object is built. The command must be 1 to 16 bytes, the data area at most scsi_data_max,
        // and data must be present whenever len is non-zero.
        if (cdb == nullptr || cdb_len == 0 || cdb_len > 16 || len > scsi_data_max ||
            (len > 0 && data == nullptr))
            return res;
        sg_pt_base *pt = construct_scsi_pt_obj();
        if (pt == nullptr) {
            R5_LOG(1, "no pass-through object");
            return res;
        }
        uint8_t sense[sense_len] = {};
        set_scsi_pt_cdb(pt, cdb, static_cast<int>(cdb_len));
        set_scsi_pt_sense(pt, sense, sizeof sense);
        // With len 0 no data area is attached in either direction, so the command runs without a
        // data phase.
        if (dir == scsi_direction::in && len > 0)
            set_scsi_pt_data_in(pt, data, static_cast<int>(len));
        else if (dir == scsi_direction::out && len > 0)
            set_scsi_pt_data_out(pt, data, static_cast<int>(len));

        // Worked values: 1500 ms gives 1 + 1 = 2 seconds, and 2000 ms gives exactly 2. 0 ms gives
        // 0, which the clamp raises to 1 second.
        const uint32_t secs = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
        const int rc = do_scsi_pt(pt, fd_.get(), static_cast<int>(std::clamp<uint32_t>(secs, 1, INT_MAX)), 0);
        // There are three outcomes: a timeout, a failure of the pass-through call itself (io stays
        // failed), and a completed request whose category is checked next.
        if (rc == SCSI_PT_DO_TIMEOUT) {
            R5_LOG(1, "command block %02x timed out after %u ms", cdb[0], timeout_ms);
            res.io = io_result::timeout;
        } else if (rc != 0) {
            R5_LOG(1, "command block %02x: pass-through failed (%d)", cdb[0], rc);
        } else {
            const int cat = get_scsi_pt_result_category(pt);
            // Transport and operating-system errors leave io failed. Any other category, including
            // a non-GOOD status, counts as ok, and the status is passed to the caller to judge.
            if (cat == SCSI_PT_RESULT_TRANSPORT_ERR || cat == SCSI_PT_RESULT_OS_ERR) {
                R5_LOG(1, "command block %02x: %s error", cdb[0],
                       cat == SCSI_PT_RESULT_OS_ERR ? "operating system" : "transport");
            } else {
                res.io = io_result::ok;
                res.scsi_status = static_cast<uint8_t>(get_scsi_pt_status_response(pt));
                // The residual is the count of requested bytes that did not move. Example: len 512
                // with resid 12 gives moved 500. A negative resid counts as 0, and a resid of len
                // or more gives 0.
                const int resid = get_scsi_pt_resid(pt);
                const size_t short_by = resid > 0 ? static_cast<size_t>(resid) : 0;
                res.moved = short_by < len ? len - short_by : 0;
            }
        }
        // The object is freed on every path that built it, timeouts and errors included.
        destruct_scsi_pt_obj(pt);
        return res;
    }

    // Linux raises no per-handle media-change notifications that a command
    // stream could be disturbed by: the kernel's media polling is queued with
    // pass-through requests by the block layer. Nothing to switch off.
    void disable_media_change() override {}

private:
    sg_fd fd_;
};

}  // namespace

// Reads sys_root/block and keeps the whole-disk sd names that lie on USB. Each one is shaped into
// a path text from its vendor, model and rev attributes. readdir order is arbitrary, hence the
// final sort. A missing block directory yields an empty list.
std::vector<std::string> enumerate(const std::string &sys_root) {
    std::vector<std::string> paths;
    const std::string block_dir = sys_root + "/block";
    DIR *d = opendir(block_dir.c_str());
    if (d == nullptr)
        return paths;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (!is_sd_name(name) || !is_usb_disk(sys_root, block_dir, name))
            continue;
        const std::string dev = block_dir + "/" + name + "/device/";
        paths.push_back(disk_path_text(first_line(dev + "vendor"), first_line(dev + "model"),
                                       first_line(dev + "rev"), "/dev/" + name));
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::unique_ptr<scsi_port> open(const std::string &node, int *error) {
    // scsi_pt_open_device returns a negated errno on failure, so -fd is the error code. ENOENT is
    // passed on without being logged.
    const int fd = scsi_pt_open_device(node.c_str(), false, 0);
    if (fd < 0) {
        if (-fd != ENOENT)
            R5_LOG(1, "%s cannot be opened: %s", node.c_str(), std::strerror(-fd));
        if (error != nullptr)
            *error = -fd;
        return nullptr;
    }
    return std::make_unique<sg_port>(fd);
}

namespace {

// Lists the paths from enumerate() and hands only paths of that shape to open(), passing the
// "/dev/sdX" node at their tail.
class sg_backend final : public device_backend {
public:
    const char *name() const override { return "sg"; }

    std::vector<std::string> disk_paths() override { return enumerate(); }

    std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error) override {
        // A path of any other shape gets ENOENT instead of being tried as a node.
        if (!is_disk_path(path)) {
            *error = ENOENT;
            return nullptr;
        }
        return open(path_node(path), error);
    }
};

}  // namespace

std::shared_ptr<device_backend> backend() {
    // Never destroyed: the process-wide device manager may still close
    // devices through it while the process exits.
    static const auto *the_backend = new std::shared_ptr<device_backend>(std::make_shared<sg_backend>());
    return *the_backend;
}

}  // namespace r5::platform::sg_disk
