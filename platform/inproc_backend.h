// A device back end inside the process: HID and disk interfaces whose bytes
// are produced by callbacks, for tests and fuzz harnesses that need to
// control every byte a device class sees without sockets, threads or other
// processes. Installed with a backend_scope (backend_registry.h), it drives
// the same device classes, through the same ports, as the virtual bus does.
//
// HID: each open of an interface asks its connect callback for a handle of
// its own (as each bus connection is independent). A written output report
// goes to the handle's write callback, which answers with the input reports
// the device sends back; these are queued for the handle's reads (at most
// inproc_kept_reports; the oldest is dropped beyond that). A read takes the
// oldest queued report, or asks the read callback when nothing is queued
// (which may wait up to the reader's time-out, for a reply the device holds
// back); without one, the read times out at once: nothing can arrive later
// inside the process, so no time is spent waiting.
// Flushing discards the queue. A feature read goes to the feature callback.
//
// Disk: each open asks the connect callback for the handle's SCSI callback,
// which runs one command block at a time.
//
// A callback result of io_result::failed from write or read ends the handle,
// as a device that drops its connection: every later call on it fails.
// remove() unplugs an interface: it is no longer listed or opened, and its
// open handles fail from then on.
//
// The back end is thread-safe; callbacks of one handle are called by one
// thread at a time (the device layer's own rule), callbacks of different
// handles may run at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_backend.h"

namespace r5::platform {

using report_bytes = std::vector<uint8_t>;

constexpr size_t inproc_kept_reports = 1024;

struct inproc_hid_handle {
    // An output report, report id first; input reports sent in answer are
    // appended to *answer (report id first).
    std::function<io_result(const uint8_t *report, size_t len, std::vector<report_bytes> *answer)> write;
    // Optional: the next input report when none is queued, within
    // timeout_ms.
    std::function<io_result(report_bytes *out, uint32_t timeout_ms)> read;
    // Optional (absent: feature reads fail): the feature report with
    // report_id, report id first.
    std::function<io_result(uint8_t report_id, report_bytes *out)> feature;
};

struct inproc_hid_interface {
    // The report lengths the interface reports; nothing when its
    // capabilities cannot be read.
    std::function<std::optional<hid_report_lengths>()> caps;
    // Makes the callbacks of a new handle.
    std::function<inproc_hid_handle()> connect;
};

// Runs one command block (as scsi_port::run).
using inproc_scsi_fn = std::function<scsi_result(const uint8_t *cdb, size_t cdb_len, scsi_direction dir,
                                                 uint8_t *data, size_t len, uint32_t timeout_ms)>;

struct inproc_disk_interface {
    std::function<inproc_scsi_fn()> connect;
};

// One exchange with the I/O service (as call_io_service).
using inproc_service_fn = std::function<service_call_result(uint8_t *msg, size_t size)>;

class inproc_backend final : public device_backend {
public:
    inproc_backend() = default;
    ~inproc_backend() override;

    // Adds an interface at path (replacing one of that path, whose handles
    // then fail); paths are listed in sorted order, as on the bus.
    void add_hid(const std::string &path, inproc_hid_interface iface);
    void add_disk(const std::string &path, inproc_disk_interface iface);
    // Unplugs the interface at path; false when there is none.
    bool remove(const std::string &path);
    // Carries the I/O service's exchanges (an empty function: none).
    void set_io_service(inproc_service_fn service);

    const char *name() const override { return "in-process"; }
    std::vector<std::string> hid_paths() override;
    std::vector<std::string> disk_paths() override;
    std::unique_ptr<hid_port> open_hid(const std::string &path, int *error) override;
    std::unique_ptr<scsi_port> open_scsi(const std::string &path, int *error) override;
    int hid_capabilities(const std::string &path, hid_report_lengths *out) override;
    std::optional<service_call_result> call_io_service(uint8_t *msg, size_t size) override;

    // Opens of path asked for so far (successful or not).
    size_t opens(const std::string &path) const;

    struct entry;

private:
    std::shared_ptr<entry> find(const std::string &path, bool hid) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<entry>> entries_;
    std::map<std::string, size_t> opens_;
    inproc_service_fn service_;
};

}  // namespace r5::platform
