// A small HID report descriptor walker that adds up report sizes.
#include "platform/hid_descriptor.h"

#include <algorithm>
#include <vector>

namespace r5::platform {

namespace {

enum item_type { item_main = 0, item_global = 1, item_local = 2 };

enum main_tag { tag_input = 0x8, tag_output = 0x9, tag_feature = 0xB };

enum global_tag {
    tag_report_size = 0x7,
    tag_report_id = 0x8,
    tag_report_count = 0x9,
    tag_push = 0xA,
    tag_pop = 0xB,
};

struct global_state {
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint32_t report_id = 0;
};

// The largest size, in bits, that any single report may reach.
constexpr uint64_t report_bits_max = static_cast<uint64_t>(hid_report_bytes_max) * 8;

// Little-endian: the data bytes 0x34 0x12 give 0x1234; zero data bytes give 0.
uint32_t item_value(const uint8_t *data, size_t size) {
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i)
        v |= static_cast<uint32_t>(data[i]) << (8 * i);
    return v;
}

class walker {
public:
    bool main_item(unsigned tag) {
        int kind;
        switch (tag) {
        case tag_input: kind = 0; break;
        case tag_output: kind = 1; break;
        case tag_feature: kind = 2; break;
        default: return true;  // collections and the like add nothing
        }
        const uint64_t add = static_cast<uint64_t>(state_.report_size) * state_.report_count;
        // report_id is 0 for descriptors without IDs and at most 255 otherwise (global_item
        // enforces this), so the index always fits the 256 entries.
        uint64_t &total = bits_[kind][state_.report_id];
        // Checking add on its own first means total + add cannot overflow, since both are then at
        // most report_bits_max. Example: report size 8 and count 64 add 512 bits to that report.
        if (add > report_bits_max || total + add > report_bits_max)
            return false;
        total += add;
        return true;
    }

    bool global_item(unsigned tag, uint32_t value) {
        switch (tag) {
        case tag_report_size: state_.report_size = value; return true;
        case tag_report_count: state_.report_count = value; return true;
        case tag_report_id:
            if (value == 0 || value > 255)
                return false;
            // Only IDs 1 to 255 are accepted; seeing any of them marks the descriptor as numbered.
            state_.report_id = value;
            numbered_ = true;
            return true;
        case tag_push:
            // Push depth is bounded by hid_push_depth_max, and a pop with nothing pushed fails the
            // whole parse.
            if (stack_.size() >= hid_push_depth_max)
                return false;
            stack_.push_back(state_);
            return true;
        case tag_pop:
            if (stack_.empty())
                return false;
            state_ = stack_.back();
            stack_.pop_back();
            return true;
        default: return true;
        }
    }

    // Each kind's length is its largest report: bits rounded up to bytes, plus one. For example,
    // 60 bits give 8 + 1 = 9. A kind with no data stays 0.
    void result(hid_report_lengths *out) const {
        size_t len[3] = {0, 0, 0};
        for (int kind = 0; kind < 3; ++kind) {
            for (uint64_t bits : bits_[kind]) {
                if (bits > 0)
                    len[kind] = std::max(len[kind], static_cast<size_t>((bits + 7) / 8) + 1);
            }
        }
        out->input = len[0];
        out->output = len[1];
        out->feature = len[2];
        out->numbered = numbered_;
    }

private:
    global_state state_;
    std::vector<global_state> stack_;
    uint64_t bits_[3][256] = {};
    bool numbered_ = false;
};

}  // namespace

bool parse_report_descriptor(const uint8_t *desc, size_t len, hid_report_lengths *out) {
    // Rejects a null descriptor with a length, a null out, or a descriptor over
    // hid_descriptor_max. An empty descriptor yields all-zero lengths.
    if ((desc == nullptr && len != 0) || out == nullptr || len > hid_descriptor_max)
        return false;
    walker w;
    size_t pos = 0;
    while (pos < len) {
        const uint8_t prefix = desc[pos];
        // A long item is 0xFE, a data size, a tag, then the data. The check ensures the 3 header
        // bytes and the data lie within len before skipping them.
        if (prefix == 0xFE) {  // long item: size, tag, data; carries no report data
            if (len - pos < 3 || len - pos - 3 < desc[pos + 1])
                return false;
            pos += 3 + static_cast<size_t>(desc[pos + 1]);
            continue;
        }
        // The low two bits encode 0, 1, 2 or 4 data bytes. For example, prefix 0x75 gives size 1,
        // type 1 (global) and tag 7 (report size); 0x81 is a main input item with one byte.
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // pos < len here, so len - pos - 1 cannot wrap.
        if (len - pos - 1 < size)
            return false;
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        const uint32_t value = item_value(desc + pos + 1, size);
        pos += 1 + size;

        bool ok = true;
        // Local items and the reserved type 3 are read and skipped without effect.
        if (type == item_main)
            ok = w.main_item(tag);
        else if (type == item_global)
            ok = w.global_item(tag, value);
        if (!ok)
            return false;
    }
    w.result(out);
    return true;
}

}  // namespace r5::platform
