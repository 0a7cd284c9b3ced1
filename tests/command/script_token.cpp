// The scripted token's HID framing and default replies.
#include "script_token.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace r5::test {

namespace {

// A chunk report: one report id byte, one header byte and up to 63 payload bytes.
constexpr size_t report_len = 65;
// A whole report: one report id byte followed by a frame area of 1092 bytes.
constexpr size_t whole_report_len = 1093;

// Reads two bytes as a big-endian 16-bit value.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Appends the low 16 bits of v, high byte first. Any higher bits are dropped.
void push_be16(bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

namespace {

// The fields of a command; raw is left to the caller.
apdu parse_fields(const uint8_t *p, size_t n) {
    // Input shorter than the 4 header bytes gives an apdu with every field zero.
    apdu a;
    if (n < 4)
        return a;
    a.cla = p[0];
    a.ins = p[1];
    a.p1 = p[2];
    a.p2 = p[3];
    // Header only: no data and no Le.
    if (n == 4)
        return a;
    // The extended form is chosen when byte 4 is zero and at least 7 bytes arrived. A 5- or 6-byte
    // command whose byte 4 is zero falls through to the short form below.
    if (p[4] == 0 && n >= 7) {
        a.extended = true;
        if (n == 7) {  // case 2
            a.le = be16(&p[5]);
            a.has_le = true;
            return a;
        }
        // Lc comes from bytes 5–6, and the data is clipped to what actually arrived. Le is read
        // only when exactly two bytes follow the data. For example, n=12 with lc=3 gives data
        // p[7..9] and Le from p[10..11].
        const size_t lc = be16(&p[5]);
        const size_t end = std::min(n, 7 + lc);
        a.data.assign(p + 7, p + end);
        if (n == 7 + lc + 2) {
            a.le = be16(&p[7 + lc]);
            a.has_le = true;
        }
        return a;
    }
    // Short form with a single byte after the header: that byte is Le.
    if (n == 5) {
        a.le = p[4];
        a.has_le = true;
        return a;
    }
    // Short Lc with its data clipped to the input. A trailing Le byte is not parsed: with n=9 and
    // lc=3 the data is p[5..7] and p[8] is ignored.
    const size_t lc = p[4];
    const size_t end = std::min(n, 5 + lc);
    a.data.assign(p + 5, p + end);
    return a;
}

}  // namespace

apdu parse_apdu(bytes raw) {
    apdu a = parse_fields(raw.data(), raw.size());
    a.raw = std::move(raw);
    return a;
}

namespace {

// n bytes of fill with room left for the status word, so that ok_reply
// need not move them again.
bytes with_room(size_t n, uint8_t fill) {
    // Reserves at least 32 bytes and at least n+2, so the two status bytes that ok_reply appends
    // fit without reallocating.
    bytes b;
    b.reserve(n + 2 < 32 ? 32 : n + 2);
    b.resize(n, fill);
    return b;
}

}  // namespace

reply ok_reply(bytes data) {
    reply r;
    r.body = std::move(data);
    r.body.insert(r.body.end(), {0x90, 0x00});
    return r;
}

// Only the status word, high byte first, with no data.
reply sw_reply(uint16_t sw) {
    reply r;
    r.body = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
    return r;
}

script_token::script_token(std::shared_ptr<platform::inproc_backend> backend, const std::string &serial,
                           reports kind)
    : backend_(std::move(backend)), kind_(kind), serial_(serial) {
    // The path ends in the serial in lower case, so serials that differ only in case give the same
    // path.
    std::string lower = serial;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    path_ = "hid#vid_7d3e&pid_4e9d#" + lower;
    platform::inproc_hid_interface iface;
    // Whole mode reports 1093-byte input and output reports and no feature report. Chunked mode
    // reports 65 bytes for all three.
    iface.caps = [kind] {
        if (kind == reports::whole)
            return platform::hid_lengths(whole_report_len, whole_report_len, 0);
        return platform::hid_lengths(report_len, report_len, report_len);
    };
    // Each connection gets its own assembly buffer, so partial frames from different connections
    // never mix. Both lambdas capture this, so the token must outlive any connection it hands out.
    iface.connect = [this] {
        auto assembly = std::make_shared<bytes>();
        platform::inproc_hid_handle h;
        h.write = [this, assembly](const uint8_t *report, size_t len, std::vector<bytes> *answer) {
            return on_report(report, len, *assembly, answer) ? platform::io_result::ok
                                                             : platform::io_result::failed;
        };
        // Pops the oldest queued chunk report, or returns 65 zero bytes when none is queued. The
        // report id is ignored and the call always succeeds.
        h.feature = [this](uint8_t, bytes *out) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (feature_queue_.empty()) {
                out->assign(report_len, 0);
            } else {
                *out = feature_queue_.front();
                feature_queue_.erase(feature_queue_.begin());
            }
            return platform::io_result::ok;
        };
        return h;
    };
    backend_->add_hid(path_, std::move(iface));
}

// Takes the interface out of the back end so no new connection reaches a destroyed token.
script_token::~script_token() { backend_->remove(path_); }

void script_token::set_handler(handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty handler is stored as null, which makes answer_frame fall back to default_reply.
    handler_ = h ? std::make_shared<const handler>(std::move(h)) : nullptr;
}

void script_token::set_oem(const bytes &oem, uint16_t sw) {
    std::lock_guard<std::mutex> lock(mutex_);
    oem_ = oem;
    oem_sw_ = sw;
}

void script_token::set_buffer_size(uint16_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_size_ = size;
}

void script_token::set_file_size(uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_size_ = size;
}

std::vector<apdu> script_token::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<apdu> script_token::commands(uint8_t ins) const {
    std::vector<apdu> out;
    for (const apdu &a : commands())
        if (a.ins == ins)
            out.push_back(a);
    return out;
}

void script_token::set_recording(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
    // Turning recording off also drops the commands recorded so far.
    if (!on)
        commands_.clear();
}

void script_token::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

reply script_token::default_reply(const apdu &cmd) {
    // Locks mutex_, which is not recursive, so this must not be called with mutex_ held.
    // answer_frame calls it only after releasing the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (cmd.ins) {
    case 0x04: {  // GetDevInfo
        // A 288-byte record, zero-filled except for the version byte, the fixed texts, the serial
        // (at most 32 bytes), the hardware version and the buffer size.
        bytes info = with_room(288, 0);
        info[0] = 1;
        std::memcpy(&info[4], "Scripted", 8);
        std::memcpy(&info[132], "Label", 5);
        std::memcpy(&info[164], serial_.data(), std::min<size_t>(serial_.size(), 32));
        info[196] = 2;  // hardware version 2.0
        // The buffer size is stored big-endian at offsets 224–225. For example, 1056 becomes 0x04
        // 0x20.
        info[224] = static_cast<uint8_t>(buffer_size_ >> 8);
        info[225] = static_cast<uint8_t>(buffer_size_);
        return ok_reply(std::move(info));
    }
    case 0x0A:  // ReadOemInfo
        // Any OEM status other than 9000 is sent alone, without the OEM bytes.
        if (oem_sw_ != 0x9000)
            return sw_reply(oem_sw_);
        return ok_reply(oem_);
    case 0x26: {  // OpenApplication
        // Only these exact 8 data bytes give 0x11 as the last reply byte. Any other data gives
        // 0x22.
        const bool product = cmd.data == bytes{'Q', 'u', 'i', 'b', 'e', 'x', 'R', '5'};
        return ok_reply({0, 0, 0, 1, 0, 0, 0, 2, 0, static_cast<uint8_t>(product ? 0x11 : 0x22)});
    }
    case 0x42:  // OpenContainer
        return ok_reply({0x00, 0x05});
    case 0x12: {  // SetSessionKey(FromFile)
        // Each call hands out the next id, starting at 0x0100 and wrapping at 16 bits.
        const uint16_t id = next_key_id_++;
        return ok_reply({static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    }
    case 0x50: {  // GenRandom
        // Le bytes of the pattern i*13+1 cut to 8 bits (1, 14, 27, …). An Le of 0 gives no data.
        bytes r = with_room(cmd.le, 0);
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = static_cast<uint8_t>(i * 13 + 1);
        return ok_reply(std::move(r));
    }
    case 0x36: {  // GetFileInfo
        bytes r = with_room(0, 0);
        // The file size as four big-endian bytes, followed by eight fixed bytes.
        push_be16(r, file_size_ >> 16);
        push_be16(r, file_size_ & 0xFFFF);
        r.insert(r.end(), {0, 0, 0, 0x10, 0, 0, 0, 0x11});
        return ok_reply(std::move(r));
    }
    case 0x38:    // ReadFile
    case 0x54: {  // CryptReadFile
        // The requested length is read from data bytes 4–5. Data shorter than 6 bytes asks for
        // nothing, and the reply is that many bytes of 0x5A.
        const size_t n = cmd.data.size() >= 6 ? be16(&cmd.data[4]) : 0;
        return ok_reply(with_room(n, 0x5A));
    }
    case 0x14:  // GetPinInfo
        return ok_reply({6, 5, 1});
    case 0xA8:  // EncryptUpdate
    case 0xAA:  // EncryptFinal
    case 0xB0:  // DecryptUpdate
    case 0xB2:  // DecryptFinal
    {
        // Echoes the data after its first 6 bytes. Data of 6 bytes or fewer gives an empty reply
        // with only 90 00.
        const size_t skip = std::min<size_t>(6, cmd.data.size());
        bytes r = with_room(cmd.data.size() - skip, 0);
        std::copy(cmd.data.begin() + static_cast<std::ptrdiff_t>(skip), cmd.data.end(), r.begin());
        return ok_reply(std::move(r));
    }
    case 0xBA:  // DigestFinal
        return ok_reply(with_room(20, 0xD1));
    case 0x60:  // GetAppExtenedInfo
        return ok_reply({1, 2, 3, 4, 0x78, 0x56, 0x34, 0x12});
    // Every other instruction gets a bare 90 00.
    default: return ok_reply();
    }
}

bool script_token::on_report(const uint8_t *report, size_t len, bytes &assembly, std::vector<bytes> *answer) {
    // A whole report must be exactly 1093 bytes. The report id byte is skipped and the rest is
    // taken as one frame.
    if (kind_ == reports::whole) {
        if (len != whole_report_len)
            return false;
        answer_frame(report + 1, len - 1, answer);
        return true;
    }
    if (len != report_len)
        return false;
    // In the header, bit 7 starts a new frame, bit 6 ends it and the low 6 bits give the payload
    // count, clamped to 63. For example, 0xC5 is a complete frame of 5 bytes.
    const uint8_t header = report[1];
    if (header & 0x80)
        assembly.clear();
    const size_t count = header & 0x3F;
    assembly.insert(assembly.end(), report + 2, report + 2 + std::min<size_t>(count, 63));
    if (header & 0x40) {
        answer_frame(assembly.data(), assembly.size(), answer);
        assembly.clear();
    }
    return true;
}

void script_token::answer_frame(const uint8_t *frame, size_t len, std::vector<bytes> *answer) {
    // A frame shorter than the 23-byte head is ignored and gets no answer.
    if (len < 23)
        return;
    const size_t cmd_len = be16(&frame[21]);
    // The command length from bytes 21–22 is clipped to the bytes that actually follow the head.
    const size_t raw_len = std::min(len, 23 + cmd_len) - 23;
    std::shared_ptr<const handler> h;
    apdu cmd;
    {
        // Recorded before the handler runs: handlers look at what came before.
        std::lock_guard<std::mutex> lock(mutex_);
        // When recording is off, only the fields are parsed, so no raw copy is made.
        if (recording_) {
            cmd = parse_apdu(bytes(frame + 23, frame + 23 + raw_len));
            commands_.push_back(cmd);
        } else {
            cmd = parse_fields(frame + 23, raw_len);
        }
        // Clears chunks left from an earlier reply so feature polling sees only this reply's
        // reports.
        feature_queue_.clear();
        // The handler is taken under the lock but called outside it, so a handler may call token
        // methods that lock mutex_.
        h = handler_;
    }
    std::optional<reply> scripted;
    if (h)
        scripted = (*h)(cmd);
    // A nullopt from the handler, or no handler at all, falls back to the default personality.
    const reply r = scripted ? std::move(*scripted) : default_reply(cmd);
    if (r.drop)
        return;
    const size_t n = r.body.size();
    // The reply frame: head, then the reply; whole frames are built in their
    // report, where a longer frame is cut as a token's buffer would cut it.
    const bool whole = kind_ == reports::whole;
    // Whole mode builds a full zero-filled 1093-byte report with the frame at offset 1. Chunked
    // mode builds exactly the 23-byte head plus the body.
    bytes out(whole ? whole_report_len : 23 + n, 0);
    uint8_t *f = whole ? out.data() + 1 : out.data();
    // A whole frame has room for 1092 bytes, so at most 1069 body bytes are copied while the
    // length fields still carry the full n. For n=1100 the head says 1100 but 1069 bytes are sent.
    const size_t room = whole ? whole_report_len - 1 : out.size();
    f[0] = 0xAA;
    // n+3 is stored little-endian in bytes 2–3 and n big-endian in bytes 21–22. Byte 19 is copied
    // from the command frame.
    f[2] = static_cast<uint8_t>((n + 3) & 0xFF);
    f[3] = static_cast<uint8_t>((n + 3) >> 8);
    f[19] = frame[19];
    f[20] = 0x12;
    f[21] = static_cast<uint8_t>(n >> 8);
    f[22] = static_cast<uint8_t>(n);
    if (n > 0)
        std::memcpy(f + 23, r.body.data(), std::min(n, room - 23));
    if (whole) {
        answer->push_back(std::move(out));
        return;
    }
    // Splits the frame into 63-byte chunks with start and end flags. A 25-byte frame gives one
    // report with header 0xD9. A 123-byte frame gives headers 0xBF and 0x7C.
    for (size_t pos = 0; pos < out.size(); pos += 63) {
        const size_t count = std::min<size_t>(63, out.size() - pos);
        bytes report(report_len, 0);
        report[1] =
            static_cast<uint8_t>(count | (pos == 0 ? 0x80 : 0) | (pos + count == out.size() ? 0x40 : 0));
        std::memcpy(&report[2], &out[pos], count);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each chunk is also queued for feature polling as well as sent as an input report.
            feature_queue_.push_back(report);
        }
        answer->push_back(std::move(report));
    }
}

}  // namespace r5::test
