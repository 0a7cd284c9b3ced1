// Serialisation and atomic replacement of the state file.
#include "state_file.h"

#include "file_replace.h"

#include <openssl/sha.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace r5::vtoken {

namespace {

// The heading must open the text; parse_state rejects anything else as not a state file.
constexpr const char *heading = "r5vtoken-state 1";
// Files larger than this are treated as not being state files and are not parsed.
constexpr size_t max_state_bytes = 64u * 1024u * 1024u;

// Text fields are hex-encoded so that spaces or newlines inside them cannot break the
// space-separated, line-per-field format.
std::string hex_text(const std::string &s) {
    return to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

bool text_from_hex(const std::string &h, std::string &out) {
    bytes b;
    if (!from_hex(h, b))
        return false;
    out.assign(b.begin(), b.end());
    return true;
}

// SHA-256 in hex over everything before the "check " line, heading included.
std::string checksum(const std::string &body) {
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(body.data()), body.size(), d);
    return to_hex(d, sizeof(d));
}

// Accepts digits only, with no sign or spaces. The limit of 10 characters keeps the uint64_t
// accumulator from overflowing before the range check; for example, "4294967296" fails that check.
bool parse_u32(const std::string &s, uint32_t &out) {
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

void put_pin(std::ostringstream &o, const char *name, const pin_record &p) {
    o << name << ' ' << hex_text(p.text) << ' ' << unsigned(p.max_tries) << ' ' << unsigned(p.tries_left)
      << ' ' << (p.is_default ? 1 : 0) << '\n';
}

// Applies the same retry range as --max-retries (1 to 15), requires tries_left to be at most
// max_tries, and accepts only 0 or 1 for the default flag.
bool get_pin(std::istringstream &in, pin_record &p) {
    std::string text;
    uint32_t max = 0, left = 0, def = 0;
    std::string a, b, c;
    if (!(in >> text >> a >> b >> c) || !text_from_hex(text, p.text) || !parse_u32(a, max) ||
        !parse_u32(b, left) || !parse_u32(c, def) || max == 0 || max > 15 || left > max || def > 1)
        return false;
    p.max_tries = static_cast<uint8_t>(max);
    p.tries_left = static_cast<uint8_t>(left);
    p.is_default = def == 1;
    return true;
}

}  // namespace

// Empty file contents and an empty disk are written as "-", because an empty hex string would
// leave no token on the line for parsing to read. The check line covers the body including its
// final newline.
std::string serialise_state(const token_state &st) {
    std::ostringstream o;
    o << heading << '\n';
    o << "serial " << hex_text(st.serial) << '\n';
    o << "label " << hex_text(st.label) << '\n';
    o << "manufacturer " << hex_text(st.manufacturer) << '\n';
    o << "issuer " << hex_text(st.issuer) << '\n';
    o << "oem " << hex_text(st.oem_info) << '\n';
    o << "versions " << to_hex(st.version, 2) << ' ' << to_hex(st.hw_version, 2) << ' '
      << to_hex(st.fw_version, 2) << '\n';
    o << "max-buffer " << st.max_buffer << '\n';
    o << "app-extended " << st.app_extended_value << ' ' << to_hex(st.app_info, 4) << '\n';
    o << "key-slots " << st.key_slots << '\n';
    o << "max-transfer " << st.max_transfer << '\n';
    put_pin(o, "user-pin", st.user_pin);
    put_pin(o, "admin-pin", st.admin_pin);
    o << "led " << unsigned(st.led_mode) << '\n';
    o << "containers " << (st.container_made[0] ? 1 : 0) << ' ' << (st.container_made[1] ? 1 : 0) << '\n';
    for (const auto &f : st.files)
        o << "file " << hex_text(f.name) << ' ' << f.read_rights << ' ' << f.write_rights << ' '
          << (f.content.empty() ? std::string("-") : to_hex(f.content)) << '\n';
    o << "disk " << (st.disk.empty() ? std::string("-") : to_hex(st.disk)) << '\n';
    std::string body = o.str();
    return body + "check " + checksum(body) + "\n";
}

// The checksum is verified before any field is read. Trailing CR and LF are stripped from the
// check value, so CRLF endings or a missing final newline still match. A token_state default fills
// any key that is absent, while a repeated key overwrites the earlier value; only file lines
// accumulate.
bool parse_state(const std::string &text, token_state &out, std::string &why) {
    size_t check_at = text.rfind("check ");
    if (text.compare(0, std::char_traits<char>::length(heading), heading) != 0 ||
        check_at == std::string::npos) {
        why = "it does not begin with the heading of an r5vtoken state file";
        return false;
    }
    std::string body = text.substr(0, check_at);
    std::string check = text.substr(check_at + 6);
    while (!check.empty() && (check.back() == '\n' || check.back() == '\r'))
        check.pop_back();
    if (check != checksum(body)) {
        why = "its check line does not match its contents (damaged or altered)";
        return false;
    }
    token_state st;
    // The file list is cleared so that only the file lines in the text decide which files exist.
    st.files.clear();
    std::istringstream lines(body);
    std::string line;
    std::getline(lines, line);  // heading
    bool ok = true;
    // Parsing stops at the first bad or unknown line, and why quotes that line. Extra words after
    // a line's fields are ignored.
    while (ok && std::getline(lines, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        std::string a, b, c, d;
        uint32_t v = 0;
        bytes raw;
        if (key == "serial")
            ok = (in >> a) && text_from_hex(a, st.serial);
        else if (key == "label")
            ok = (in >> a) && text_from_hex(a, st.label);
        else if (key == "manufacturer")
            ok = (in >> a) && text_from_hex(a, st.manufacturer);
        else if (key == "issuer")
            ok = (in >> a) && text_from_hex(a, st.issuer);
        else if (key == "oem")
            ok = (in >> a) && text_from_hex(a, st.oem_info);
        else if (key == "versions") {
            bytes v1, v2, v3;
            ok = (in >> a >> b >> c) && from_hex(a, v1) && from_hex(b, v2) && from_hex(c, v3) &&
                 v1.size() == 2 && v2.size() == 2 && v3.size() == 2;
            if (ok) {
                std::copy(v1.begin(), v1.end(), st.version);
                std::copy(v2.begin(), v2.end(), st.hw_version);
                std::copy(v3.begin(), v3.end(), st.fw_version);
            }
        } else if (key == "max-buffer") {
            // Loading accepts any value from 64 to 65535, wider than the 64 to 1099 range that
            // --max-buffer accepts.
            ok = (in >> a) && parse_u32(a, v) && v >= 64 && v <= 0xFFFF;
            st.max_buffer = static_cast<uint16_t>(v);
        } else if (key == "app-extended") {
            ok = (in >> a >> b) && parse_u32(a, st.app_extended_value) && from_hex(b, raw) && raw.size() == 4;
            if (ok)
                std::copy(raw.begin(), raw.end(), st.app_info);
        } else if (key == "key-slots")
            ok = (in >> a) && parse_u32(a, st.key_slots) && st.key_slots >= 1 && st.key_slots <= 255;
        else if (key == "max-transfer")
            ok = (in >> a) && parse_u32(a, st.max_transfer);
        else if (key == "user-pin")
            ok = get_pin(in, st.user_pin);
        else if (key == "admin-pin")
            ok = get_pin(in, st.admin_pin);
        else if (key == "led") {
            ok = (in >> a) && parse_u32(a, v) && v <= 255;
            st.led_mode = static_cast<uint8_t>(v);
        } else if (key == "containers") {
            uint32_t c0 = 0, c1 = 0;
            ok = (in >> a >> b) && parse_u32(a, c0) && parse_u32(b, c1) && c0 <= 1 && c1 <= 1;
            st.container_made[0] = c0 == 1;
            st.container_made[1] = c1 == 1;
        } else if (key == "file") {
            token_file f;
            ok = (in >> a >> b >> c >> d) && text_from_hex(a, f.name) && parse_u32(b, f.read_rights) &&
                 parse_u32(c, f.write_rights) && (d == "-" || from_hex(d, f.content));
            if (ok)
                st.files.push_back(std::move(f));
        } else if (key == "disk")
            ok = (in >> a) && (a == "-" || from_hex(a, st.disk)) && st.disk.size() % sector_size == 0;
        else
            ok = false;
    }
    if (!ok) {
        why = "a line could not be read: " + line;
        return false;
    }
    out = std::move(st);
    return true;
}

// A missing file (ENOENT) lets the caller personalise a new token, and other open or read errors
// are unreadable. An oversized or unparsable file is reported as not_ours, which the caller
// refuses without touching the file.
load_result load_state(const std::string &path, token_state &out, std::string &why) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno == ENOENT)
            return load_result::missing;
        why = std::string("cannot open it: ") + std::strerror(errno);
        return load_result::unreadable;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
        if (text.size() > max_state_bytes) {
            std::fclose(f);
            why = "it is far larger than any state file";
            return load_result::not_ours;
        }
    }
    bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        why = "reading it failed";
        return load_result::unreadable;
    }
    return parse_state(text, out, why) ? load_result::ok : load_result::not_ours;
}

// The whole file is serialised again on every save, checksum included.
bool save_state(const std::string &path, const token_state &st) {
    return replace_file(path, serialise_state(st));
}

}  // namespace r5::vtoken
