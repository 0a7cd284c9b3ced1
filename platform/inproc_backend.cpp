// HID and disk ports whose bytes come from callbacks in the process.
#include "platform/inproc_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/log.h"

namespace r5::platform {

// One added interface, shared by the back end's map and every port opened on it, so a port keeps
// its callbacks alive after remove() or replacement. present is atomic because the back end clears
// it under its mutex while ports read it without that mutex. hid selects which of the two
// interface fields is in use.
struct inproc_backend::entry {
    bool hid = false;
    inproc_hid_interface hid_iface;
    inproc_disk_interface disk_iface;
    std::atomic<bool> present{true};
};

namespace {

using entry_ptr = std::shared_ptr<inproc_backend::entry>;

// queue_ holds input reports that writes received in answer until reads take them. closed_ is set
// only when the write or read callback returns failed; a failed feature read does not end the
// handle.
class inproc_hid_port final : public hid_port {
public:
    inproc_hid_port(entry_ptr e, inproc_hid_handle h) : entry_(std::move(e)), handle_(std::move(h)) {}

    io_result write_report(const uint8_t *report, size_t len, uint32_t) override {
        if (report == nullptr || len == 0 || len > hid_report_max || !usable())
            return io_result::failed;
        // Clearing first keeps only this write's answers. If the callback times out, its answers
        // are not queued.
        answer_.clear();
        const io_result r = handle_.write ? handle_.write(report, len, &answer_) : io_result::failed;
        if (r == io_result::failed)
            closed_ = true;
        if (r != io_result::ok)
            return r;
        for (report_bytes &a : answer_) {
            // For example, with 1024 reports queued and a write answered by 3, the 3 oldest are
            // dropped.
            if (queue_.size() >= inproc_kept_reports)
                queue_.pop_front();
            queue_.push_back(std::move(a));
        }
        return io_result::ok;
    }

    io_result read_report(uint8_t *buf, size_t cap, size_t *got, uint32_t timeout_ms) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        if (!usable())
            return io_result::failed;
        report_bytes rep;
        // Queued answers always come before the read callback is asked.
        if (!queue_.empty()) {
            rep = std::move(queue_.front());
            queue_.pop_front();
        } else if (handle_.read) {
            const io_result r = handle_.read(&rep, timeout_ms);
            if (r == io_result::failed)
                closed_ = true;
            if (r != io_result::ok)
                return r;
        } else {
            return io_result::timeout;  // nothing can arrive later
        }
        *got = std::min(cap, rep.size());
        if (*got > 0)
            std::memcpy(buf, rep.data(), *got);
        return io_result::ok;
    }

    // Only the queue is dropped; the read callback is not asked, so reports the device holds back
    // stay with it. Returns false once the handle has ended or the interface is unplugged.
    bool flush_input() override {
        queue_.clear();
        return usable();
    }

    io_result get_feature(uint8_t report_id, uint8_t *buf, size_t cap, size_t *got, uint32_t) override {
        if (buf == nullptr || cap == 0 || got == nullptr)
            return io_result::failed;
        *got = 0;
        if (!usable() || !handle_.feature)
            return io_result::failed;
        report_bytes rep;
        const io_result r = handle_.feature(report_id, &rep);
        if (r != io_result::ok)
            return r;
        *got = std::min(cap, rep.size());
        if (*got > 0)
            std::memcpy(buf, rep.data(), *got);
        return io_result::ok;
    }

private:
    bool usable() const { return !closed_ && entry_->present.load(); }

    entry_ptr entry_;
    inproc_hid_handle handle_;
    std::deque<report_bytes> queue_;
    std::vector<report_bytes> answer_;  // kept between writes: no allocation each time
    bool closed_ = false;
};

class inproc_scsi_port final : public scsi_port {
public:
    inproc_scsi_port(entry_ptr e, inproc_scsi_fn run) : entry_(std::move(e)), run_(std::move(run)) {}

    scsi_result run(const uint8_t *cdb, size_t cdb_len, scsi_direction dir, uint8_t *data, size_t len,
                    uint32_t timeout_ms) override {
        scsi_result res;
        // Rejected arguments, an ended handle or an unplugged interface return the
        // default-constructed scsi_result without calling the callback.
        if (cdb == nullptr || cdb_len == 0 || cdb_len > 16 || len > scsi_data_max ||
            (len > 0 && data == nullptr) || closed_ || !entry_->present.load() || !run_)
            return res;
        res = run_(cdb, cdb_len, dir, data, len, timeout_ms);
        if (res.io == io_result::failed)
            closed_ = true;
        // A callback claiming to have moved more than len is capped at len.
        if (res.moved > len)
            res.moved = len;
        return res;
    }

    void disable_media_change() override {}

private:
    entry_ptr entry_;
    inproc_scsi_fn run_;
    bool closed_ = false;
};

}  // namespace

// Ports can outlive the back end; marking every entry absent makes them fail instead of calling
// callbacks.
inproc_backend::~inproc_backend() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto &e : entries_)
        e.second->present = false;
}

// The entry is built before taking the mutex. A replaced entry is marked absent, so its open
// handles fail, while later opens get the new entry.
void inproc_backend::add_hid(const std::string &path, inproc_hid_interface iface) {
    auto e = std::make_shared<entry>();
    e->hid = true;
    e->hid_iface = std::move(iface);
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end())
        it->second->present = false;
    entries_[path] = std::move(e);
}

void inproc_backend::add_disk(const std::string &path, inproc_disk_interface iface) {
    auto e = std::make_shared<entry>();
    e->disk_iface = std::move(iface);
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end())
        it->second->present = false;
    entries_[path] = std::move(e);
}

bool inproc_backend::remove(const std::string &path) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end())
        return false;
    it->second->present = false;
    entries_.erase(it);
    return true;
}

void inproc_backend::set_io_service(inproc_service_fn service) {
    std::lock_guard<std::mutex> hold(mutex_);
    service_ = std::move(service);
}

// std::map keeps paths sorted, which gives the listing order.
std::vector<std::string> inproc_backend::hid_paths() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto &e : entries_) {
        if (e.second->hid)
            out.push_back(e.first);
    }
    return out;
}

std::vector<std::string> inproc_backend::disk_paths() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto &e : entries_) {
        if (!e.second->hid)
            out.push_back(e.first);
    }
    return out;
}

// The kind must match: a disk path looked up as HID yields null.
std::shared_ptr<inproc_backend::entry> inproc_backend::find(const std::string &path, bool hid) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second->hid != hid)
        return nullptr;
    return it->second;
}

// The open is counted before the lookup, so failed opens count too. connect runs without the mutex
// held, so it may call back into the back end without deadlocking. A handle without a write
// callback, including one from an absent connect, is refused with ECONNREFUSED.
std::unique_ptr<hid_port> inproc_backend::open_hid(const std::string &path, int *error) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++opens_[path];
    }
    entry_ptr e = find(path, true);
    if (!e) {
        *error = ENOENT;
        return nullptr;
    }
    inproc_hid_handle h = e->hid_iface.connect ? e->hid_iface.connect() : inproc_hid_handle{};
    if (!h.write) {
        R5_LOG(1, "in-process HID interface %s refused the connection", path.c_str());
        *error = ECONNREFUSED;
        return nullptr;
    }
    return std::make_unique<inproc_hid_port>(std::move(e), std::move(h));
}

std::unique_ptr<scsi_port> inproc_backend::open_scsi(const std::string &path, int *error) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++opens_[path];
    }
    entry_ptr e = find(path, false);
    if (!e) {
        *error = ENOENT;
        return nullptr;
    }
    // Same rules as open_hid: an empty SCSI callback, or no connect at all, is refused with
    // ECONNREFUSED.
    inproc_scsi_fn run = e->disk_iface.connect ? e->disk_iface.connect() : inproc_scsi_fn{};
    if (!run) {
        R5_LOG(1, "in-process disk interface %s refused the connection", path.c_str());
        *error = ECONNREFUSED;
        return nullptr;
    }
    return std::make_unique<inproc_scsi_port>(std::move(e), std::move(run));
}

int inproc_backend::hid_capabilities(const std::string &path, hid_report_lengths *out) {
    entry_ptr e = find(path, true);
    if (!e)
        return ENOENT;
    // An absent caps callback and one returning nothing both give EIO.
    std::optional<hid_report_lengths> c = e->hid_iface.caps ? e->hid_iface.caps() : std::nullopt;
    if (!c)
        return EIO;
    *out = *c;
    return 0;
}

std::optional<service_call_result> inproc_backend::call_io_service(uint8_t *msg, size_t size) {
    inproc_service_fn service;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The function is copied under the mutex and called outside it, so a long exchange neither
        // blocks other calls nor deadlocks if it re-enters the back end.
        service = service_;
    }
    if (!service)
        return std::nullopt;
    return service(msg, size);
}

size_t inproc_backend::opens(const std::string &path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = opens_.find(path);
    return it == opens_.end() ? 0 : it->second;
}

}  // namespace r5::platform
