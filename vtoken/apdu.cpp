// Decoding of command APDUs (ISO/IEC 7816-4 short and extended cases).
#include "apdu.h"

namespace r5::vtoken {

uint16_t parse_apdu(const uint8_t *in, size_t len, apdu &out) {
    // Resets out first, so nothing from an earlier command survives; after a length error the
    // header fields stay filled in.
    out = apdu{};
    if (len < 4)
        return sw::wrong_length;
    out.cla = in[0];
    out.ins = in[1];
    out.p1 = in[2];
    out.p2 = in[3];
    if (len == 4)
        return sw::ok;  // case 1
    const uint8_t *body = in + 4;
    size_t rest = len - 4;
    if (rest == 1) {  // short case 2
        out.has_le = true;
        // A zero Le byte means 256, so 00 84 00 00 00 gives le 256.
        out.le = body[0] == 0 ? 256 : body[0];
        return sw::ok;
    }
    if (body[0] != 0) {  // short case 3 or 4
        size_t lc = body[0];
        // Lc 5 with rest 6 is case 3 (Lc plus data); rest 7 adds one Le byte and is case 4.
        if (rest == 1 + lc) {
            out.data.assign(body + 1, body + 1 + lc);
            return sw::ok;
        }
        if (rest == 2 + lc) {
            out.data.assign(body + 1, body + 1 + lc);
            out.has_le = true;
            out.le = body[1 + lc] == 0 ? 256 : body[1 + lc];
            return sw::ok;
        }
        return sw::wrong_length;
    }
    // Extended: 00 followed by a two-byte length.
    out.extended = true;
    // After the 00 marker, one or two bytes cannot hold the two-byte length field.
    if (rest < 3)
        return sw::wrong_length;
    size_t first = get_be16(body + 1);
    if (rest == 3) {  // extended case 2
        out.has_le = true;
        out.le = first == 0 ? 65536 : static_cast<uint32_t>(first);
        return sw::ok;
    }
    // A zero extended Lc with more bytes after it is refused, so data is never empty here.
    if (first == 0)
        return sw::wrong_length;
    if (rest == 3 + first) {  // extended case 3
        out.data.assign(body + 3, body + 3 + first);
        return sw::ok;
    }
    // 5 + first counts the marker, two Lc bytes and two trailing Le bytes around the data.
    if (rest == 5 + first) {  // extended case 4
        out.data.assign(body + 3, body + 3 + first);
        size_t le = get_be16(body + 3 + first);
        out.has_le = true;
        out.le = le == 0 ? 65536 : static_cast<uint32_t>(le);
        return sw::ok;
    }
    return sw::wrong_length;
}

bytes make_reply(const bytes &data, uint16_t status) {
    bytes r(data);
    r.push_back(static_cast<uint8_t>(status >> 8));
    r.push_back(static_cast<uint8_t>(status));
    return r;
}

}  // namespace r5::vtoken
