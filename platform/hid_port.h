// HID access for the device layer: enumerate HID interfaces, open one, read
// its report lengths, and move output, input and feature reports with
// time-outs.
//
// Paths are the texts discovery reports. The functions below go through the
// back ends in effect (backend_registry.h), in order: enumeration lists the
// interfaces of every back end (a path once), and an open or a capability
// query goes to the back end that knows the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_descriptor.h"

namespace r5::platform {

// Largest report moved either way, report id included; longer input reports
// are cut to the reader's capacity.
constexpr size_t hid_report_max = 4096;

// Input reports a port keeps while it waits for another answer; beyond this
// the oldest is dropped, as from a full input queue.
constexpr size_t hid_kept_reports_max = 64;

// Report lengths of a HID interface in the descriptor parser's record
// (hid_descriptor.h: report id included, 0 for a kind it has none of).
inline hid_report_lengths hid_lengths(size_t output, size_t input, size_t feature) {
    hid_report_lengths l;
    l.output = output;
    l.input = input;
    l.feature = feature;
    return l;
}

enum class io_result {
    ok,
    timeout,  // nothing completed within the time-out; nothing stays pending
    failed,   // the device is gone or the transfer failed
};

class hid_port {
public:
    virtual ~hid_port() = default;

    // Writes one output report, report id first (65 or 1093 bytes).
    virtual io_result write_report(const uint8_t *report, size_t len, uint32_t timeout_ms) = 0;

    // Reads one input report, report id first, into buf of capacity cap.
    // *got receives the number of bytes stored (never more than cap).
    virtual io_result read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms) = 0;

    // Discards every input report already queued, without blocking.
    virtual bool flush_input() = 0;

    // Reads one feature report; buf[0] receives the report id.
    virtual io_result get_feature(uint8_t report_id, uint8_t *buf, size_t cap, size_t *got,
                                  uint32_t timeout_ms) = 0;
};

// Lower-cased paths of the present HID interfaces whose path contains any of
// the given patterns (an empty pattern matches nothing). At most max_paths.
std::vector<std::string> enumerate_hid(const std::vector<std::string> &patterns, size_t max_paths);

// Opens a HID interface by path. On failure returns null and sets *error to a
// non-zero errno-style value when error is given.
std::unique_ptr<hid_port> open_hid(const std::string &path, int *error = nullptr);

// Output report length of the interface, report id included: -1 when it
// cannot be opened, -2 when its capabilities cannot be read.
int hid_output_report_length(const std::string &path);

// The input, output and feature report lengths the interface offers
// (report id included, 0 for a kind it has none of): 0, or -1 when it
// cannot be reached (or no back end has it), -2 when its capabilities
// cannot be read. An interface with no input reports answers by feature
// reports.
int hid_report_lengths_of(const std::string &path, hid_report_lengths *out);

}  // namespace r5::platform
