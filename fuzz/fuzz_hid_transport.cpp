// The receive paths of the HID classes: chunk reassembly of
// device_winhid_hs (65-byte reports: report id, header with first/last
// flags and count, 63 data bytes) and the whole 1093-byte reports of
// device_winhid, from input reports the device sends after each command.
//
// Input: mode (1), caller capacity (2), then the device's input reports,
// 64 bytes each after the report id for the chunked class (the last one is
// marked last, so the device never leaves the host waiting), or one
// 1092-byte report body for the whole class.
#include <mutex>
#include <vector>

#include "device/device_winhid.h"
#include "device/device_winhid_hs.h"
#include "device/hid_frame.h"
#include "fuzz_input.h"
#include "scripted_device.h"

namespace {

using r5::test::msg_bytes;

constexpr char chunked_path[] = "hid#vid_7d3e&pid_4e9d#fuzzchunk";
constexpr char whole_path[] = "hid#vid_7d3e&pid_4e9d#fuzzwhole";
constexpr uint32_t wait_ms = 20;  // for reads past the planned reports

struct plan_state {
    std::mutex mutex;
    std::vector<msg_bytes> reports;
};

plan_state &plan() {
    static plan_state p;
    return p;
}

// Answers the end of each command frame with the planned input reports.
r5::test::scripted_device::script device_script(uint16_t report_len) {
    return [report_len](const msg_bytes &m) -> std::vector<msg_bytes> {
        if (m.empty())
            return {};
        if (m[0] == r5::test::bus_get_caps)
            return {r5::test::caps_answer(report_len, report_len, 0)};
        if (m[0] != r5::test::bus_out_report)
            return {};
        bool frame_done = report_len != r5::hid_chunk_report || (m.size() > 2 && (m[2] & r5::chunk_last));
        if (!frame_done)
            return {};
        std::lock_guard<std::mutex> hold(plan().mutex);
        std::vector<msg_bytes> out;
        for (const msg_bytes &r : plan().reports)
            out.push_back(r5::test::in_report(r));
        return out;
    };
}

void start_devices() {
    static r5::test::scripted_device chunked(r5::fuzz::devices(), chunked_path,
                                             device_script(r5::hid_chunk_report));
    static r5::test::scripted_device whole(r5::fuzz::devices(), whole_path,
                                           device_script(r5::hid_whole_report));
    // The records would grow without end.
    static const bool quiet = (chunked.set_recording(false), whole.set_recording(false), true);
    (void)quiet;
}

std::vector<msg_bytes> chunk_reports(r5::fuzz::input &in) {
    std::vector<msg_bytes> reports;
    while (in.left() > 0 && reports.size() < 40) {
        msg_bytes r{0};
        std::vector<uint8_t> body = in.bytes(r5::hid_chunk_report - 1);
        r.insert(r.end(), body.begin(), body.end());
        r.resize(r5::hid_chunk_report, 0);
        reports.push_back(r);
    }
    if (reports.empty())
        reports.push_back(msg_bytes(r5::hid_chunk_report, 0));
    reports.back()[1] |= r5::chunk_last;
    return reports;
}

template <class Device> void exchange(const char *path, uint8_t mode, size_t capacity) {
    Device dev(path);
    if (dev.open() != 0) {
        r5::fuzz::trace("%s: not opened", path);
        return;
    }
    dev.set_timeout(wait_ms);
    const uint8_t command[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
    std::vector<uint8_t> out(capacity);
    size_t len = capacity;
    if (mode & 2) {
        uint8_t block[16] = {0x01};
        if (dev.send_raw(block, sizeof block, command, sizeof command) != 0)
            return;
        int rc = dev.receive_raw(block, sizeof block, capacity > 0 ? out.data() : nullptr, &len);
        r5::fuzz::trace("%s raw: result %d, length %zu", dev.class_name(), rc, len);
        if (rc == 0 && capacity > 0)
            R5_FUZZ_CHECK(len <= capacity);
    } else {
        if (dev.send(command, sizeof command) != 0)
            return;
        int rc = dev.receive(capacity > 0 ? out.data() : nullptr, &len);
        r5::fuzz::trace("%s reply: result %d, length %zu", dev.class_name(), rc, len);
        if (rc == 0)
            R5_FUZZ_CHECK(len <= capacity);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_devices();
    r5::fuzz::input in(data, size);
    uint8_t mode = in.u8();
    size_t capacity = in.u16() % 2100;
    std::vector<msg_bytes> reports;
    if (mode & 1) {
        msg_bytes r{0};
        std::vector<uint8_t> body = in.bytes(r5::hid_whole_frame);
        r.insert(r.end(), body.begin(), body.end());
        r.resize(r5::hid_whole_report, 0);
        reports.push_back(r);
    } else {
        reports = chunk_reports(in);
    }
    {
        std::lock_guard<std::mutex> hold(plan().mutex);
        plan().reports = reports;
    }
    if (mode & 1)
        exchange<r5::device_winhid>(whole_path, mode, capacity);
    else
        exchange<r5::device_winhid_hs>(chunked_path, mode, capacity);
    return 0;
}
