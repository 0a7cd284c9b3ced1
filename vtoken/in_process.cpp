// The token's links behind the in-process back end's callbacks.
#include "in_process.h"

#include "state_file.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

namespace r5::vtoken {

namespace {

using clock = std::chrono::steady_clock;
using platform::io_result;
using platform::report_bytes;

// The SCSI message head is the type byte, a 16-byte CDB area, the CDB length, a direction flag and
// the LE32 data-in length: 23 bytes. Data-out bytes follow it.
constexpr size_t scsi_head = 1 + 16 + 1 + 1 + 4;
constexpr uint16_t feature_len = 65;

// One open HID interface: its link and the input reports it holds back.
struct hid_connection {
    // Each open gets its own link. The late reports are held back by a delay fault until late_due.
    std::unique_ptr<link> lk;
    std::deque<bytes> late;
    clock::time_point late_due{};
};

void wait_until(clock::time_point due) { std::this_thread::sleep_until(due); }

using unplug_fn = std::function<void()>;

// The connection is shared by the write, read and feature callbacks, so its link and held reports
// live as long as any of them does.
platform::inproc_hid_handle hid_handle(interface_kind kind, token &t, link_faults &faults, unplug_fn unplug) {
    auto conn = std::make_shared<hid_connection>();
    conn->lk = make_link(kind, t, faults);
    platform::inproc_hid_handle h;
    h.write = [conn, unplug](const uint8_t *report, size_t len, std::vector<report_bytes> *answer) {
        // Clearing here means a delayed reply the host did not wait for is gone by its next
        // command.
        conn->late.clear();  // a host flushes before each write
        bytes m(1 + len);
        m[0] = msg::out_report;
        std::copy(report, report + len, m.begin() + 1);
        link_output out;
        if (!conn->lk->handle(m.data(), m.size(), out))
            return io_result::failed;  // the link closes the connection
        if (out.unplug) {
            unplug();  // in place of the reply: this handle fails from now on
            return io_result::ok;
        }
        std::deque<bytes> reports;
        // Only input-report messages reach the host through reads, with the type byte removed.
        for (const bytes &msg_bytes : out.messages) {
            if (!msg_bytes.empty() && msg_bytes[0] == msg::in_report)
                reports.emplace_back(msg_bytes.begin() + 1, msg_bytes.end());
        }
        // With no delay, the reports are returned straight away. With a delay and no input reports
        // (the feature kind), the write itself blocks for that long. Otherwise the reports wait
        // until late_due.
        if (out.delay_ms == 0) {
            answer->insert(answer->end(), reports.begin(), reports.end());
        } else if (reports.empty()) {
            // Replies kept for feature reads: the device is busy meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
        } else {
            conn->late = std::move(reports);
            conn->late_due = clock::now() + std::chrono::milliseconds(out.delay_ms);
        }
        return io_result::ok;
    };
    h.read = [conn](report_bytes *out, uint32_t timeout_ms) {
        if (conn->late.empty())
            return io_result::timeout;
        const clock::time_point limit = clock::now() + std::chrono::milliseconds(timeout_ms);
        // For example, with a delay of 500 ms and a read timeout of 200 ms, the read times out at
        // 200 ms and keeps the reports. A following read with 400 ms then returns at the 500 ms
        // mark.
        if (conn->late_due > limit) {
            wait_until(limit);
            return io_result::timeout;
        }
        wait_until(conn->late_due);
        *out = std::move(conn->late.front());
        conn->late.pop_front();
        return io_result::ok;
    };
    h.feature = [conn](uint8_t report_id, report_bytes *out) {
        const uint8_t m[4] = {msg::get_feature, report_id, static_cast<uint8_t>(feature_len), 0};
        link_output answer;
        // Only a feature answer is accepted. Its bytes after the type byte, report id first, go to
        // the caller.
        if (!conn->lk->handle(m, sizeof m, answer) || answer.messages.empty() || answer.messages[0].empty() ||
            answer.messages[0][0] != msg::feature_answer)
            return io_result::failed;
        out->assign(answer.messages[0].begin() + 1, answer.messages[0].end());
        return io_result::ok;
    };
    return h;
}

// A throwaway link answers the capability query. The 7-byte answer is the type byte plus three
// LE16 lengths: output, input and feature.
std::optional<platform::hid_report_lengths> interface_lengths(interface_kind kind, token &t,
                                                              link_faults &faults) {
    std::unique_ptr<link> lk = make_link(kind, t, faults);
    const uint8_t m[1] = {msg::get_caps};
    link_output out;
    if (!lk->handle(m, sizeof m, out) || out.messages.empty() || out.messages[0].size() != 7)
        return std::nullopt;
    const bytes &a = out.messages[0];
    return platform::hid_lengths(get_le16(&a[1]), get_le16(&a[3]), get_le16(&a[5]));
}

platform::inproc_scsi_fn scsi_handle(token &t, link_faults &faults, unplug_fn unplug) {
    // One link serves every request made through the returned function, so state such as the last
    // disk reply persists between requests.
    std::shared_ptr<link> lk = make_link(interface_kind::disk, t, faults);
    return [lk, unplug](const uint8_t *cdb, size_t cdb_len, platform::scsi_direction dir, uint8_t *data,
                        size_t len, uint32_t timeout_ms) {
        platform::scsi_result res;
        const bool in = dir == platform::scsi_direction::in;
        bytes m(scsi_head + (in ? 0 : len), 0);
        m[0] = msg::scsi;
        std::copy(cdb, cdb + cdb_len, m.begin() + 1);
        m[17] = static_cast<uint8_t>(cdb_len);
        m[18] = in ? 1 : 0;
        // The data-in length tells the link how much the host can take. Data-out requests send 0
        // here and carry their bytes instead.
        set_le32(&m[19], in ? static_cast<uint32_t>(len) : 0);
        if (!in && len > 0)
            std::copy(data, data + len, m.begin() + scsi_head);
        link_output out;
        if (!lk->handle(m.data(), m.size(), out))
            return res;  // failed: the link closes the connection
        if (out.unplug) {
            unplug();  // in place of the answer
            return res;
        }
        // If the delay exceeds the host's timeout, the host waits its full timeout and the answer
        // is discarded.
        if (out.delay_ms > timeout_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            res.io = io_result::timeout;
            return res;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
        // A SCSI answer is the type byte, the SCSI status, then any data-in bytes.
        if (out.messages.empty() || out.messages[0].size() < 2 || out.messages[0][0] != msg::scsi_answer) {
            res.io = io_result::timeout;  // no answer comes
            return res;
        }
        const bytes &a = out.messages[0];
        res.io = io_result::ok;
        res.scsi_status = a[1];
        const size_t got = a.size() - 2;
        if (in) {
            // Data-in is capped at the host buffer. Data-out always reports the whole length as
            // moved.
            res.moved = std::min(got, len);
            std::copy(a.begin() + 2, a.begin() + 2 + static_cast<std::ptrdiff_t>(res.moved), data);
        } else {
            res.moved = len;
        }
        return res;
    };
}

token_state load_or_personalise(const in_process_setup &setup) {
    token_state st;
    // With no state file the token is personalised in memory and nothing is written.
    if (setup.state_file.empty())
        return personalise(setup.person);
    std::string why;
    switch (load_state(setup.state_file, st, why)) {
    case load_result::ok: return st;
    // A missing file is personalised and saved at once. A failed save throws rather than run with
    // unsaved state.
    case load_result::missing:
        st = personalise(setup.person);
        if (!save_state(setup.state_file, st))
            throw std::runtime_error("cannot write the state file " + setup.state_file);
        return st;
    case load_result::not_ours:
    case load_result::unreadable: break;
    }
    throw std::runtime_error("cannot use the state file " + setup.state_file + ": " + why);
}

}  // namespace

in_process_token::in_process_token(std::shared_ptr<platform::inproc_backend> backend, in_process_setup setup)
    : backend_(std::move(backend)), setup_(std::move(setup)) {
    // The serial is copied before the state moves into the token, because interface paths are
    // built from it.
    token_state st = load_or_personalise(setup_);
    serial_ = st.serial;
    token_ = std::make_unique<token>(std::move(st), setup_.state_file);
    plug();
}

in_process_token::~in_process_token() { unplug(); }

void in_process_token::plug() {
    token &t = *token_;
    link_faults &f = faults_;
    // Handles call back into this object to unplug. The token and fault set are captured by
    // reference, as this object owns both.
    unplug_fn unplug_me = [this] { unplug(); };
    for (interface_kind kind : setup_.interfaces) {
        if (kind == interface_kind::disk) {
            platform::inproc_disk_interface d;
            d.connect = [&t, &f, unplug_me] { return scsi_handle(t, f, unplug_me); };
            backend_->add_disk(path(kind), std::move(d));
        } else {
            platform::inproc_hid_interface h;
            // Lengths are obtained by probing a fresh link each time the back end asks.
            h.caps = [kind, &t, &f] { return interface_lengths(kind, t, f); };
            h.connect = [kind, &t, &f, unplug_me] { return hid_handle(kind, t, f, unplug_me); };
            backend_->add_hid(path(kind), std::move(h));
        }
    }
}

void in_process_token::unplug() {
    // The token loses its volatile state before its interfaces disappear.
    token_->power_loss();
    for (interface_kind kind : setup_.interfaces)
        backend_->remove(path(kind));
}

std::string in_process_token::path(interface_kind kind) const { return interface_name(kind, serial_); }

// Paths come in the order of setup_.interfaces. HID kinds repeat the same path.
std::vector<std::string> in_process_token::paths() const {
    std::vector<std::string> out;
    for (interface_kind kind : setup_.interfaces)
        out.push_back(path(kind));
    return out;
}

}  // namespace r5::vtoken
