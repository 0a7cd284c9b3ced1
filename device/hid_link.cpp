/*
 * Wraps one platform HID port for a device object. It maps the platform's I/O outcomes to 0, 1 and
 * 2, and records a hard failure in broken_. A zero time-out passed by pointer is replaced in place
 * with the default, so the caller sees the value actually used. open first closes any previous
 * port and clears the broken mark.
 */
#include "device/hid_link.h"

#include <cstring>

namespace r5 {

namespace {
constexpr uint32_t write_timeout_default = 2000;
constexpr uint32_t read_timeout_default = 20000;

int map_io(platform::io_result r) {
    switch (r) {
    case platform::io_result::ok: return 0;
    case platform::io_result::timeout: return 1;
    case platform::io_result::failed: break;
    }
    // failed, and any value outside the enum, map to 2.
    return 2;
}
}  // namespace

int hid_link::note(platform::io_result r) {
    if (r == platform::io_result::failed)
        broken_ = true;
    return map_io(r);
}

int hid_link::open(const char *path) {
    close();
    broken_ = false;
    int error = 0;
    // A null path is opened as empty text. When the platform gives neither a port nor an error
    // number, 1 is returned.
    port_ = platform::open_hid(path != nullptr ? path : "", &error);
    if (port_)
        return 0;
    return error != 0 ? error : 1;
}

int hid_link::write_report(const uint8_t *report, size_t len, uint32_t *timeout_ms) {
    if (!port_)
        return 1;
    if (*timeout_ms == 0)
        *timeout_ms = write_timeout_default;
    // Queued input is dropped before each write so a later read does not pick up an earlier reply.
    // A failed flush marks the link broken and returns 1.
    if (!port_->flush_input()) {
        broken_ = true;
        return 1;
    }
    return note(port_->write_report(report, len, *timeout_ms));
}

int hid_link::read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t *timeout_ms) {
    std::memset(buf, 0, cap);
    *got = 0;
    if (!port_)
        return 1;
    if (*timeout_ms == 0)
        *timeout_ms = read_timeout_default;
    size_t n = 0;
    int rc = note(port_->read_report(buf, cap, &n, *timeout_ms));
    // *got is clamped to cap in case the platform reports more bytes than the buffer holds.
    if (rc == 0)
        *got = n < cap ? n : cap;
    return rc;
}

int hid_link::get_feature(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms) {
    std::memset(buf, 0, cap);
    *got = 0;
    if (!port_)
        return 1;
    size_t n = 0;
    // Unlike the report reads, a time-out here is also reported as 1, and it does not mark the
    // link broken.
    if (note(port_->get_feature(0, buf, cap, &n, timeout_ms)) != 0)
        return 1;
    *got = n < cap ? n : cap;
    return 0;
}

}  // namespace r5
