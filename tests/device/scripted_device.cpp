/*
 * Plays a HID or disk interface, or the back end's I/O service, by turning each host request into
 * a bus message, passing it through exchange to the test's script, and mapping the script's
 * answers back to the back end's result types. The callbacks registered with the back end capture
 * this, and the destructor unregisters them. Each connect makes a shared connection_state whose
 * closed flag, once the script answers with an empty message, fails every later request on that
 * connection. hid_script is a ready-made script that reassembles output reports into frames for a
 * handler and returns its frames as input or feature reports.
 */
#include "scripted_device.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace r5::test {

namespace {

using platform::io_result;
using platform::report_bytes;

// The first answer of the given type, if any.
const msg_bytes *first_of(const std::vector<msg_bytes> &answers, uint8_t type) {
    // Scans in order, so when the script gives several answers of one type only the first counts.
    // a[0] can be read because exchange never passes an empty answer on.
    for (const msg_bytes &a : answers)
        if (a[0] == type)
            return &a;
    return nullptr;
}

// One open connection: closed once the script answered with an empty message.
struct connection_state {
    bool closed = false;
};

}  // namespace

// Private and used by io_service, so name_ stays empty and no interface is added to the back end.
scripted_device::scripted_device(std::shared_ptr<platform::inproc_backend> backend, script s)
    : backend_(std::move(backend)), script_(std::move(s)) {}

scripted_device::scripted_device(std::shared_ptr<platform::inproc_backend> backend, const std::string &name,
                                 script s)
    : backend_(std::move(backend)), name_(name), script_(std::move(s)) {
    // The class is chosen by substring: any name containing "hid" becomes a HID interface, and
    // every other name becomes a disk interface.
    if (name_.find("hid") != std::string::npos) {
        platform::inproc_hid_interface iface;
        iface.caps = [this]() -> std::optional<platform::hid_report_lengths> {
            bool closed = false;
            std::vector<msg_bytes> answers = exchange({bus_get_caps}, &closed);
            const msg_bytes *a = first_of(answers, bus_caps);
            // A caps answer must be exactly the type byte plus three little-endian 16-bit lengths.
            // For example, 83 41 00 41 00 41 00 gives 65, 65 and 65 for output, input and feature.
            // Any other size, or no answer, makes caps report nothing.
            if (a == nullptr || a->size() != 7)
                return std::nullopt;
            const msg_bytes &m = *a;
            return platform::hid_lengths(static_cast<size_t>(m[1] | m[2] << 8),
                                         static_cast<size_t>(m[3] | m[4] << 8),
                                         static_cast<size_t>(m[5] | m[6] << 8));
        };
        // Each connect makes its own state, so an empty answer on one connection leaves other and
        // later connections open.
        iface.connect = [this] {
            auto state = std::make_shared<connection_state>();
            platform::inproc_hid_handle h;
            h.write = [this, state](const uint8_t *report, size_t len, std::vector<report_bytes> *out) {
                if (state->closed)
                    return io_result::failed;
                // The message is the type byte followed by the whole report, so the report id
                // lands at msg[1]. This is why hid_script skips two bytes.
                msg_bytes msg(1 + len);
                msg[0] = bus_out_report;
                std::memcpy(msg.data() + 1, report, len);
                // Only input-report answers reach the caller's queue; answers of any other type
                // are dropped here.
                for (const msg_bytes &a : exchange(msg, &state->closed))
                    if (a[0] == bus_in_report)
                        out->emplace_back(a.begin() + 1, a.end());
                return io_result::ok;  // written; a close shows on the next request
            };
            // Input reports come back through write's out vector, so a read delivers nothing
            // itself: it times out, or fails once the connection is closed.
            h.read = [state](report_bytes *, uint32_t) {
                return state->closed ? io_result::failed : io_result::timeout;
            };
            h.feature = [this, state](uint8_t id, report_bytes *out) {
                if (state->closed)
                    return io_result::failed;
                // The request carries the report id and a requested length of 65 as little-endian
                // 16 bits (65, 0).
                msg_bytes msg{bus_get_feature, id, 65, 0};
                std::vector<msg_bytes> answers = exchange(msg, &state->closed);
                const msg_bytes *a = first_of(answers, bus_feature);
                if (a == nullptr)
                    return state->closed ? io_result::failed : io_result::timeout;
                out->assign(a->begin() + 1, a->end());
                return io_result::ok;
            };
            return h;
        };
        backend_->add_hid(name_, std::move(iface));
    } else {
        platform::inproc_disk_interface iface;
        iface.connect = [this] {
            auto state = std::make_shared<connection_state>();
            return [this, state](const uint8_t *cdb, size_t cdb_len, platform::scsi_direction dir,
                                 uint8_t *data, size_t len, uint32_t) {
                platform::scsi_result res;
                if (state->closed)
                    return res;
                const bool in = dir == platform::scsi_direction::in;
                // The layout is: type at 0, the CDB in bytes 1 to 16 (unused bytes zero), the CDB
                // length at 17, direction at 18 (1 for in), and the expected input length as
                // little-endian 32 bits at 19 to 22. Out data follows from byte 23. For example, a
                // read of 512 bytes gives a 23-byte message with 00 02 00 00 at 19.
                msg_bytes msg(23 + (in ? 0 : len), 0);
                msg[0] = bus_scsi;
                std::memcpy(msg.data() + 1, cdb, cdb_len);
                msg[17] = static_cast<uint8_t>(cdb_len);
                msg[18] = in ? 1 : 0;
                const uint32_t capacity = in ? static_cast<uint32_t>(len) : 0;
                for (size_t i = 0; i < 4; ++i)
                    msg[19 + i] = static_cast<uint8_t>(capacity >> (8 * i));
                if (!in && len > 0)
                    std::memcpy(msg.data() + 23, data, len);
                std::vector<msg_bytes> answers = exchange(msg, &state->closed);
                const msg_bytes *a = first_of(answers, bus_scsi_reply);
                // A usable reply needs at least its type byte and a status byte.
                if (a == nullptr || a->size() < 2) {
                    res.io = state->closed ? io_result::failed : io_result::timeout;
                    return res;
                }
                res.io = io_result::ok;
                res.scsi_status = (*a)[1];
                if (in) {
                    // Input data is the reply after those two bytes, cut to the caller's buffer: a
                    // reply with 600 data bytes into len 512 moves 512, and a shorter reply moves
                    // less. Out transfers report all len bytes as moved, whatever the answer
                    // holds.
                    res.moved = std::min(len, a->size() - 2);
                    if (res.moved > 0)
                        std::memcpy(data, a->data() + 2, res.moved);
                } else {
                    res.moved = len;
                }
                return res;
            };
        };
        backend_->add_disk(name_, std::move(iface));
    }
}

std::unique_ptr<scripted_device>
scripted_device::io_service(std::shared_ptr<platform::inproc_backend> backend, script s) {
    // new is used here because the constructor is private and make_unique could not reach it.
    std::unique_ptr<scripted_device> dev(new scripted_device(backend, std::move(s)));
    dev->service_ = true;
    scripted_device *d = dev.get();
    // The callback holds a raw pointer, and the destructor clears it because service_ is set. The
    // answer overwrites the caller's buffer in place, so it must have exactly the request's size.
    backend->set_io_service([d](uint8_t *msg, size_t size) {
        bool closed = false;
        std::vector<msg_bytes> answers = d->exchange(msg_bytes(msg, msg + size), &closed);
        if (answers.empty() || answers[0].size() != size)
            return platform::service_call_result::failed;
        std::memcpy(msg, answers[0].data(), size);
        return platform::service_call_result::ok;
    });
    return dev;
}

// service_ decides which registration is undone: the I/O service hook, or the interface name.
scripted_device::~scripted_device() {
    if (service_)
        backend_->set_io_service(nullptr);
    else
        backend_->remove(name_);
}

// The destructor later calls remove with the same name again.
void scripted_device::unplug() { backend_->remove(name_); }

std::vector<msg_bytes> scripted_device::exchange(const msg_bytes &msg, bool *closed) {
    // The script is copied under the lock and then run without it, so received or set_recording
    // can be called meanwhile. hid_script keeps partial_ and features_ behind shared_ptr, so such
    // copies share its reassembly state and feature queue.
    script s;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (recording_)
            received_.push_back(msg);
        s = script_;
    }
    std::vector<msg_bytes> answers;
    for (msg_bytes &a : s(msg)) {
        // Answers after the first empty one are discarded and are not counted in sent_.
        if (a.empty()) {
            *closed = true;
            break;
        }
        answers.push_back(std::move(a));
    }
    std::lock_guard<std::mutex> g(mutex_);
    sent_ += answers.size();
    return answers;
}

void scripted_device::set_recording(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    recording_ = on;
    // Turning recording off also drops the record, so received() stays empty until recording is
    // turned on again.
    if (!on)
        received_.clear();
}

std::vector<msg_bytes> scripted_device::received() const {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
}

std::vector<msg_bytes> scripted_device::received(uint8_t type) const {
    std::vector<msg_bytes> out;
    for (const msg_bytes &m : received())
        if (!m.empty() && m[0] == type)
            out.push_back(m);
    return out;
}

// Checks once and returns at once, without waiting.
bool scripted_device::wait_received(uint8_t type, size_t count) const {
    return received(type).size() >= count;
}

bool scripted_device::wait_sent(size_t count) const {
    std::lock_guard<std::mutex> g(mutex_);
    return sent_ >= count;
}

msg_bytes caps_answer(uint16_t output_len, uint16_t input_len, uint16_t feature_len) {
    return {bus_caps,
            static_cast<uint8_t>(output_len),
            static_cast<uint8_t>(output_len >> 8),
            static_cast<uint8_t>(input_len),
            static_cast<uint8_t>(input_len >> 8),
            static_cast<uint8_t>(feature_len),
            static_cast<uint8_t>(feature_len >> 8)};
}

msg_bytes in_report(const msg_bytes &report) {
    msg_bytes m{bus_in_report};
    m.insert(m.end(), report.begin(), report.end());
    return m;
}

// Byte 1 and bytes 4 to 18 stay zero. For example, a 10-byte reply gives a 33-byte frame with 0D
// 00 at 2..3, seq at 19, 0x12 at 20, and 00 0A at 21..22.
msg_bytes reply_frame(uint8_t seq, const msg_bytes &reply) {
    msg_bytes f(23 + reply.size(), 0);
    f[0] = 0xAA;
    size_t flen = reply.size() + 3;
    f[2] = static_cast<uint8_t>(flen);
    f[3] = static_cast<uint8_t>(flen >> 8);
    f[19] = seq;
    f[20] = 0x12;
    f[21] = static_cast<uint8_t>(reply.size() >> 8);
    f[22] = static_cast<uint8_t>(reply.size());
    std::memcpy(f.data() + 23, reply.data(), reply.size());
    return f;
}

hid_script::hid_script(mode m, frame_handler h, uint16_t output_len)
    : mode_(m), handler_(std::move(h)), output_len_(output_len) {
    // A zero length selects the default: 1093 in whole mode and 65 in the other modes. This value
    // is what the caps answer reports.
    if (output_len_ == 0)
        output_len_ = m == mode::whole ? 1093 : 65;
}

// Each chunk holds report id 0, a header byte (data count in the low six bits, 0x80 on the first
// chunk, 0x40 on the last) and up to 63 data bytes, zero-padded to 65. A 130-byte frame gives
// chunks of 63, 63 and 4 bytes with headers BF, 3F and 44. An empty frame still gives one chunk
// with header C0, because the loop body runs once.
std::vector<msg_bytes> hid_script::chunk_reports(const msg_bytes &frame) {
    std::vector<msg_bytes> out;
    size_t off = 0;
    do {
        size_t n = std::min<size_t>(63, frame.size() - off);
        msg_bytes r(65, 0);
        r[1] = static_cast<uint8_t>(n);
        if (off == 0)
            r[1] |= 0x80;
        if (off + n >= frame.size())
            r[1] |= 0x40;
        std::memcpy(r.data() + 2, frame.data() + off, n);
        out.push_back(r);
        off += n;
    } while (off < frame.size());
    return out;
}

std::vector<msg_bytes> hid_script::operator()(const msg_bytes &msg) {
    std::vector<msg_bytes> answers;
    if (msg.empty())
        return answers;
    if (msg[0] == bus_get_caps)
        return {caps_answer(output_len_, output_len_, 65)};
    if (msg[0] == bus_get_feature) {
        msg_bytes rep(65, 0);
        // With no feature report queued, a poll gets 65 zero bytes.
        if (!features_->empty()) {
            rep = features_->front();
            features_->pop_front();
        }
        msg_bytes m{bus_feature};
        m.insert(m.end(), rep.begin(), rep.end());
        return {m};
    }
    if (msg[0] != bus_out_report)
        return answers;
    std::vector<msg_bytes> frames;
    if (mode_ == mode::whole) {
        // Whole mode drops the type byte and the report id and hands everything else to the
        // handler as one frame, reading no header.
        frames = handler_(msg_bytes(msg.begin() + 2, msg.end()));
    } else {
        // A chunked report must hold the type byte, report id, header and 63 data bytes (66 in
        // all). The header's 0x80 bit restarts reassembly, and the 0x40 bit ends it and hands the
        // frame to the handler.
        if (msg.size() < 66)
            return answers;
        uint8_t header = msg[2];
        size_t n = header & 0x3F;
        if (header & 0x80)
            partial_->clear();
        partial_->insert(partial_->end(), msg.begin() + 3, msg.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        if (!(header & 0x40))
            return answers;
        frames = handler_(*partial_);
        partial_->clear();
    }
    for (const msg_bytes &f : frames) {
        // Each whole reply is a zero report id followed by the frame, cut or zero-padded to 1092
        // bytes, for 1093 bytes in all.
        if (mode_ == mode::whole) {
            msg_bytes rep(1093, 0);
            std::memcpy(rep.data() + 1, f.data(), std::min<size_t>(f.size(), 1092));
            answers.push_back(in_report(rep));
        } else {
            for (const msg_bytes &r : chunk_reports(f)) {
                // Feature mode queues the chunks for later feature polls, so the write itself
                // returns no input reports.
                if (mode_ == mode::feature)
                    features_->push_back(r);
                else
                    answers.push_back(in_report(r));
            }
        }
    }
    return answers;
}

}  // namespace r5::test
