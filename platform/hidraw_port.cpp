// hidraw back end: reports through read()/write() on the node, feature
// reports through HIDIOCGFEATURE, report lengths from the descriptor.
#include "platform/hidraw_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/hidraw.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/hid_descriptor.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"

namespace r5::platform::hidraw {

namespace {

// True only for "hidraw" followed by at least one digit and nothing else. "hidraw3" passes, while
// "hidraw", "hidraw3a", "." and ".." do not, so enumerate() skips every other entry of the class
// directory.
bool is_hidraw_name(const std::string &name) {
    if (name.size() <= 6 || name.compare(0, 6, "hidraw") != 0)
        return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The node is opened non-blocking, so read(), write() and flush_input() return EAGAIN instead of
// blocking, and each port method waits through poll_until with its own deadline. ENOENT is not
// logged. errno is set again after logging because callers of report_lengths read errno to tell
// why the open failed.
unique_fd open_node(const std::string &node, int *error) {
    unique_fd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        if (e != ENOENT)
            R5_LOG(1, "%s cannot be opened: %s", node.c_str(), std::strerror(e));
        if (error != nullptr)
            *error = e;
        errno = e;
    }
    return fd;
}

// A hidraw path as enumerate() shapes it.
bool is_hidraw_path(const std::string &path) {
    // For example, a path whose node is "/dev/hidraw12" passes: there are digits after the
    // 11-character "/dev/hidraw" prefix. A bare "/dev/hidraw" fails the size test.
    const std::string node = path_node(path);
    return path.compare(0, 4, "hid#") == 0 && node.compare(0, 11, "/dev/hidraw") == 0 && node.size() > 11 &&
           node.find_first_not_of("0123456789", 11) == std::string::npos;
}

// A size of zero or less means there is no descriptor. A size above HID_MAX_DESCRIPTOR_SIZE would
// not fit the value array of hidraw_report_descriptor. The parser then applies its own limits
// (hid_descriptor_max and the others) and may still refuse the descriptor.
bool read_lengths(int fd, hid_report_lengths *lengths) {
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size <= 0 ||
        static_cast<size_t>(size) > HID_MAX_DESCRIPTOR_SIZE)
        return false;
    hidraw_report_descriptor desc;
    std::memset(&desc, 0, sizeof desc);
    desc.size = static_cast<__u32>(size);
    if (ioctl(fd, HIDIOCGRDESC, &desc) != 0)
        return false;
    return parse_report_descriptor(desc.value, desc.size, lengths);
}

// numbered_ records whether the descriptor declares report ids. Writes pass the caller's bytes
// through unchanged, report id first. Reads from an unnumbered node get a 0 id byte put in front.
class hidraw_port final : public hid_port {
public:
    hidraw_port(unique_fd fd, bool numbered) : fd_(std::move(fd)), numbered_(numbered) {}

    io_result write_report(const uint8_t *report, size_t len, uint32_t timeout_ms) override {
        if (report == nullptr || len == 0 || len > hid_report_max)
            return io_result::failed;
        // The deadline is made once, before the loop, so retries after EINTR or EAGAIN share one
        // time budget instead of each starting a fresh one.
        const deadline until(timeout_ms);
        for (;;) {
            const ssize_t n = ::write(fd_.get(), report, len);
            // A partial write counts as failed; the rest is never sent.
            if (n >= 0)
                return static_cast<size_t>(n) == len ? io_result::ok : io_result::failed;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return io_result::failed;
            const poll_outcome p = poll_until(fd_.get(), POLLOUT, until);
            if (p != poll_outcome::ready)
                return p == poll_outcome::timeout ? io_result::timeout : io_result::failed;
        }
    }

    io_result read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        const deadline until(timeout_ms);
        // The buffer has one spare byte so that an unnumbered read can still take hid_report_max
        // bytes at offset 1. For example, 64 bytes read at report+1 give total 65 with report[0] =
        // 0, so a caller with cap 65 gets the 0 id followed by the 64 bytes. With cap 8, only the
        // first 8 bytes are kept.
        uint8_t report[1 + hid_report_max];
        // Unnumbered devices deliver no report id; the caller always gets one.
        uint8_t *const data = numbered_ ? report : report + 1;
        report[0] = 0;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), data, hid_report_max);
            if (n > 0) {
                const size_t total = static_cast<size_t>(n) + (numbered_ ? 0 : 1);
                *got = std::min(total, cap);
                std::memcpy(buf, report, *got);
                return io_result::ok;
            }
            // A read of zero bytes is taken as failure, not as an empty report.
            if (n == 0)
                return io_result::failed;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return io_result::failed;
            const poll_outcome p = poll_until(fd_.get(), POLLIN, until);
            if (p != poll_outcome::ready)
                return p == poll_outcome::timeout ? io_result::timeout : io_result::failed;
        }
    }

    // The loop reads and discards until the node reports EAGAIN, meaning the queue is empty, and
    // only that ending returns true. End of file or any other error returns false.
    bool flush_input() override {
        uint8_t scratch[hid_report_max];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), scratch, sizeof scratch);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            return n < 0 && errno == EAGAIN;
        }
    }

    // The kernel bounds a feature request with its own control-transfer
    // time-out; timeout_ms cannot shorten it.
    io_result get_feature(uint8_t report_id, uint8_t *buf, size_t cap, size_t *got, uint32_t) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        // HIDIOCGFEATURE takes the report id in the first byte and overwrites the buffer with the
        // report. len is bounded by both cap and the buffer size, and the returned count is
        // bounded again by len before copying.
        uint8_t report[hid_report_max] = {};
        const size_t len = std::min(cap, sizeof report);
        report[0] = report_id;
        int n;
        do {
            n = ioctl(fd_.get(), HIDIOCGFEATURE(len), report);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return errno == ETIMEDOUT ? io_result::timeout : io_result::failed;
        *got = std::min(static_cast<size_t>(n), len);
        std::memcpy(buf, report, *got);
        return io_result::ok;
    }

private:
    unique_fd fd_;
    bool numbered_;
};

}  // namespace

// Only the first line starting with "HID_ID=" counts: if it is malformed, the result is false
// without looking further, and the bus field is not checked. For example, "0003:00007D3E:00004E9D"
// gives c1 = 4 and c2 = 13, so vendor is 0x7D3E and product is 0x4E9D. Fields are at most 8 hex
// digits, so strtoul cannot overflow; values above 0xFFFF are refused.
bool parse_hid_id(const std::string &uevent, unsigned *vendor, unsigned *product) {
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 7, "HID_ID=") != 0)
            continue;
        // bus:vendor:product, each in hexadecimal
        const std::string ids = line.substr(7);
        const size_t c1 = ids.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : ids.find(':', c1 + 1);
        if (c2 == std::string::npos)
            return false;
        const std::string v = ids.substr(c1 + 1, c2 - c1 - 1);
        const std::string p = ids.substr(c2 + 1);
        if (v.empty() || p.empty() || v.size() > 8 || p.size() > 8 ||
            v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            p.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        const unsigned long vv = std::strtoul(v.c_str(), nullptr, 16);
        const unsigned long pv = std::strtoul(p.c_str(), nullptr, 16);
        if (vv > 0xFFFF || pv > 0xFFFF)
            return false;
        *vendor = static_cast<unsigned>(vv);
        *product = static_cast<unsigned>(pv);
        return true;
    }
    return false;
}

// A device is left out when its uevent cannot be read or has no valid HID_ID line. Sorting makes
// the order independent of readdir().
std::vector<std::string> enumerate(const std::string &sys_root) {
    std::vector<std::string> paths;
    const std::string class_dir = sys_root + "/class/hidraw";
    DIR *d = opendir(class_dir.c_str());
    if (d == nullptr)
        return paths;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (!is_hidraw_name(name))
            continue;
        std::ifstream in(class_dir + "/" + name + "/device/uevent");
        std::stringstream text;
        text << in.rdbuf();
        unsigned vendor = 0;
        unsigned product = 0;
        if (in && parse_hid_id(text.str(), &vendor, &product))
            paths.push_back(hid_path_text(vendor, product, "/dev/" + name));
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::unique_ptr<hid_port> open(const std::string &node, int *error) {
    unique_fd fd = open_node(node, error);
    if (!fd)
        return nullptr;
    hid_report_lengths lengths;
    // A descriptor that cannot be read or parsed does not stop the open; the port then treats the
    // device as unnumbered.
    const bool numbered = read_lengths(fd.get(), &lengths) && lengths.numbered;
    return std::make_unique<hidraw_port>(std::move(fd), numbered);
}

// *out is written only on success. On -1, errno still holds the reason from open_node.
int report_lengths(const std::string &node, hid_report_lengths *out) {
    unique_fd fd = open_node(node, nullptr);
    if (!fd)
        return -1;
    hid_report_lengths lengths;
    if (!read_lengths(fd.get(), &lengths)) {
        R5_LOG(1, "%s: report descriptor unreadable", node.c_str());
        return -2;
    }
    *out = lengths;
    return 0;
}

int output_report_length(const std::string &node) {
    hid_report_lengths lengths;
    const int rc = report_lengths(node, &lengths);
    if (rc != 0)
        return rc;
    // A length beyond INT_MAX would not fit the int result, so it is reported as unreadable (-2).
    return lengths.output > 0x7FFFFFFF ? -2 : static_cast<int>(lengths.output);
}

namespace {

// Unlike report_lengths with its -1 and -2, hid_capabilities answers with errno-style codes: 0,
// ENOENT for a path of another shape, the open's errno (EIO when errno is 0), or EIO for an
// unreadable descriptor.
class hidraw_backend final : public device_backend {
public:
    const char *name() const override { return "hidraw"; }

    std::vector<std::string> hid_paths() override { return enumerate(); }

    std::unique_ptr<hid_port> open_hid(const std::string &path, int *error) override {
        // *error is written unconditionally here, so callers must pass a non-null error.
        if (!is_hidraw_path(path)) {
            *error = ENOENT;
            return nullptr;
        }
        return open(path_node(path), error);
    }

    int hid_capabilities(const std::string &path, hid_report_lengths *out) override {
        if (!is_hidraw_path(path))
            return ENOENT;
        const int rc = report_lengths(path_node(path), out);
        if (rc == -1)
            return errno != 0 ? errno : EIO;
        return rc == 0 ? 0 : EIO;
    }
};

}  // namespace

std::shared_ptr<device_backend> backend() {
    // Never destroyed: the process-wide device manager may still close
    // devices through it while the process exits.
    static const auto *the_backend = new std::shared_ptr<device_backend>(std::make_shared<hidraw_backend>());
    // Every call returns a shared_ptr to the same single hidraw_backend.
    return *the_backend;
}

}  // namespace r5::platform::hidraw
