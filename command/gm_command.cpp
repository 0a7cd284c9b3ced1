// Encoding of command records.
#include "command/gm_command.h"

#include <cstring>

namespace r5 {

// A null name leaves name all zeros. A longer name is cut to 63 characters plus the terminating
// NUL.
gm_command::gm_command(const char *cmd_name, int32_t c, uint8_t cla_, uint8_t ins_, uint8_t p1_, uint8_t p2_,
                       uint32_t le_)
    : cmd_case(c), cla(cla_), ins(ins_), p1(p1_), p2(p2_), le(le_) {
    if (cmd_name != nullptr) {
        std::strncpy(name, cmd_name, sizeof(name) - 1);
        name[sizeof(name) - 1] = '\0';
    }
}

// has_data follows whether bytes is non-null, even with len 0. Such a field is still refused by
// the case 3 and 4 limits, which need Lc non-zero.
void gm_command::set_data(const uint8_t *bytes, size_t len) {
    data.clear();
    if (bytes != nullptr && len > 0)
        data.assign(bytes, bytes + len);
    has_data = bytes != nullptr;
    lc = static_cast<uint32_t>(len);
}

// The header is 4 bytes. Short forms add one Lc or Le byte. Extended forms add 00 and two-byte
// fields. For example, extended case 4 with Lc 10 gives 4+1+2+10+2 = 19. Automatic cases not yet
// resolved give 0.
size_t gm_encoded_length(const gm_command &cmd) {
    switch (cmd.cmd_case) {
    case case_1: return 4;
    case case_2: return 5;
    case case_3:
    case case_4: return size_t{cmd.lc} + 5;
    case case_ext_2: return 7;
    case case_ext_3: return size_t{cmd.lc} + 7;
    case case_ext_4: return size_t{cmd.lc} + 9;
    default: return 0;
    }
}

namespace {

bool is_extended(int32_t c) { return (c & 0x10) != 0; }

// Turns case 0x22-0x24 into its short or extended form.
void resolve_case(gm_command &cmd) {
    // The low nibble keeps the case number, and Le decides the form. For example, 0x22 with Le 300
    // becomes 0x12, while with Le 256 it becomes 2.
    if (cmd.cmd_case >= case_auto_2 && cmd.cmd_case <= case_auto_4)
        cmd.cmd_case = (cmd.cmd_case & 0x0F) | (cmd.le > 256 ? 0x10 : 0);
}

bool limits_hold(const gm_command &cmd) {
    const int32_t c = cmd.cmd_case;
    // Any case above 15 must have the extended bit, so an unresolved 0x2x case is rejected.
    if (c < 1 || (c > 15 && !is_extended(c)))
        return false;
    if (c != case_1 && c != case_2 && c != case_3 && c != case_4 && c != case_ext_2 && c != case_ext_3 &&
        c != case_ext_4)
        return false;
    if (is_extended(c)) {
        if (cmd.le > 65536 || cmd.lc > 65535)
            return false;
    } else if (cmd.le > 256 || cmd.lc > 255) {
        return false;
    }
    const size_t data_len = cmd.data.size();
    // The data vector, Lc and has_data must agree for the case. For example, case 3 with Lc 4
    // needs exactly 4 data bytes and Le 0.
    switch (c & 0x0F) {
    case 1: return data_len == 0 && cmd.lc == 0 && cmd.le == 0;
    case 2: return data_len == 0 && cmd.lc == 0;
    case 3: return cmd.has_data && cmd.lc != 0 && cmd.le == 0 && data_len == cmd.lc;
    case 4: return cmd.has_data && cmd.lc != 0 && data_len == cmd.lc;
    default: return false;
    }
}

// Appends to a fixed buffer whose room the caller checked.
class frame_writer {
public:
    // No write is bounds-checked. gm_encode checks len against cap before creating the writer.
    explicit frame_writer(uint8_t *out) : out_(out) {}
    void byte(uint32_t v) { out_[at_++] = static_cast<uint8_t>(v); }
    void be16(uint32_t v) {
        byte(v >> 8);
        byte(v & 0xFF);
    }
    void bytes(const secret_bytes &b) {
        if (!b.empty())
            std::memcpy(out_ + at_, b.data(), b.size());
        at_ += b.size();
    }
    size_t length() const { return at_; }

private:
    uint8_t *out_;
    size_t at_ = 0;
};

}  // namespace

size_t gm_encode(gm_command &cmd, uint8_t *out, size_t cap) {
    resolve_case(cmd);
    if (!limits_hold(cmd))
        return 0;
    const size_t len = gm_encoded_length(cmd);
    if (len == 0 || len > cap || out == nullptr)
        return 0;
    frame_writer w(out);
    w.byte(cmd.cla);
    w.byte(cmd.ins);
    w.byte(cmd.p1);
    w.byte(cmd.p2);
    switch (cmd.cmd_case) {
    case case_1: break;
    case case_2:
        w.byte(cmd.le & 0xFF);  // 256 is sent as 00
        break;
    case case_3:
    case case_4:  // the short case 4 sends no Le byte
        w.byte(cmd.lc);
        w.bytes(cmd.data);
        break;
    case case_ext_2:
        w.byte(0);
        w.be16(cmd.le & 0xFFFF);  // 65536 is sent as 00 00
        break;
    case case_ext_3:
        w.byte(0);
        w.be16(cmd.lc);
        w.bytes(cmd.data);
        break;
    case case_ext_4:
        w.byte(0);
        w.be16(cmd.lc);
        w.bytes(cmd.data);
        w.be16(cmd.le & 0xFFFF);
        break;
    default: return 0;
    }
    // The written length must match the computed length, otherwise nothing is returned as encoded.
    return w.length() == len ? len : 0;
}

bool gm_encode(gm_command &cmd, std::vector<uint8_t> &frame) {
    // The case is resolved first because gm_encoded_length returns 0 for an automatic case. When a
    // limit is broken, the vector ends up empty.
    resolve_case(cmd);
    frame.assign(gm_encoded_length(cmd), 0);
    const size_t n = gm_encode(cmd, frame.data(), frame.size());
    frame.resize(n);
    return n > 0;
}

}  // namespace r5
