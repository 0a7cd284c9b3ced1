// Command-line parsing with bounds on every value.
#include "options.h"

#include "decimal.h"

#include <cctype>
#include <cstdlib>

namespace r5::vtoken {

namespace {

// Parses base-10 text and enforces the inclusive range min to max. out is left unchanged on
// failure, so callers see the n they initialised to 0.
bool parse_number(const std::string &s, unsigned long min, unsigned long max, unsigned long &out) {
    unsigned long v = 0;
    if (!parse_decimal(s, 10, v) || v < min || v > max)
        return false;
    out = v;
    return true;
}

// "MAJOR.MINOR", each 0-255.
bool parse_version(const std::string &s, uint8_t out[2]) {
    // Splits at the first dot and range-checks both halves: "1.2" gives {1, 2}, "256.0" fails the
    // range, and text without a dot fails.
    size_t dot = s.find('.');
    unsigned long major = 0, minor = 0;
    if (dot == std::string::npos || !parse_number(s.substr(0, dot), 0, 255, major) ||
        !parse_number(s.substr(dot + 1), 0, 255, minor))
        return false;
    out[0] = static_cast<uint8_t>(major);
    out[1] = static_cast<uint8_t>(minor);
    return true;
}

// Accepts 1 to 31 characters, each a letter, digit, '-' or '_'. The cast to unsigned char is
// needed because std::isalnum on a negative char value is undefined.
bool serial_ok(const std::string &s) {
    if (s.empty() || s.size() > 31)
        return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

// Splits on commas. The loop condition uses <= so a trailing or lone empty item is still examined
// and rejected: "hid," fails on its empty second item, and "" fails outright. A second "disk"
// falls through to failure. "hid,hid-whole" parses item by item but is refused by the final count
// of HID kinds, while "hid-feature,disk" is accepted.
bool parse_interfaces(const std::string &list, std::vector<interface_kind> &out) {
    out.clear();
    int hid_count = 0;
    bool disk = false;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        std::string item = list.substr(start, comma - start);
        if (item == "hid")
            out.push_back(interface_kind::hid), ++hid_count;
        else if (item == "hid-whole")
            out.push_back(interface_kind::hid_whole), ++hid_count;
        else if (item == "hid-feature")
            out.push_back(interface_kind::hid_feature), ++hid_count;
        else if (item == "disk" && !disk)
            out.push_back(interface_kind::disk), disk = true;
        else
            return false;
        // When comma equals the list size, start passes the end and the loop stops.
        start = comma + 1;
    }
    return !out.empty() && hid_count <= 1;
}

}  // namespace

const char *usage_text() {
    return "usage: r5vtoken --state FILE [--bus DIR] [--serial TEXT] [--interfaces LIST]\n"
           "                [--control PATH] [--report-interval-us N]\n"
           "                [--label TEXT] [--manufacturer TEXT] [--issuer TEXT]\n"
           "                [--oem-info TEXT | --oem-info-hex HEX] [--user-pin TEXT]\n"
           "                [--admin-pin TEXT] [--hardware-version X.Y]\n"
           "                [--firmware-version X.Y]\n"
           "                [--max-retries N] [--app-extended N] [--max-buffer N]\n"
           "                [--key-slots N] [--config-size N] [--safe-size N]\n"
           "                [--user-size N] [--disk-sectors N] [--main-key HEX64]\n"
           "                [--seed HEX]\n"
           "       r5vtoken --help | --version\n"
           "  LIST: comma list of hid, hid-whole, hid-feature, disk (at most one HID kind)\n"
           "  The personalisation options apply when FILE does not exist yet.\n"
           "  See r5vtoken(1).\n";
}

// R5_VDEV_DIR is read before the loop, so --bus overrides it wherever it appears. --help and
// --version return at once, skipping the remaining arguments and the required checks. Every other
// option takes the next argument as its value, even one starting with "--". A repeated option
// overwrites the earlier one.
bool parse_options(int argc, char **argv, options &o, std::string &error) {
    const char *env_bus = std::getenv("R5_VDEV_DIR");
    if (env_bus != nullptr)
        o.bus_dir = env_bus;
    personalisation &p = o.person;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            o.help = true;
            return true;
        }
        if (opt == "--version") {
            o.version = true;
            return true;
        }
        if (i + 1 >= argc) {
            error = "option " + opt + " needs a value";
            return false;
        }
        std::string v = argv[++i];
        unsigned long n = 0;
        // Numeric bounds are inclusive. --safe-size must also be a multiple of 16, and 65520 is
        // the largest multiple of 16 not above 65535. --main-key must decode to exactly 32 bytes.
        bool ok = true;
        if (opt == "--state")
            o.state_file = v, ok = !v.empty();
        else if (opt == "--bus")
            o.bus_dir = v, ok = !v.empty();
        else if (opt == "--control")
            o.control_path = v, ok = !v.empty();
        else if (opt == "--serial")
            p.serial = v, o.serial_given = true, ok = serial_ok(v);
        else if (opt == "--interfaces")
            ok = parse_interfaces(v, o.interfaces);
        else if (opt == "--report-interval-us")
            ok = parse_number(v, 0, 1000000, n), o.report_interval_us = static_cast<unsigned>(n);
        else if (opt == "--label")
            p.label = v, ok = v.size() <= 31;
        else if (opt == "--manufacturer")
            p.manufacturer = v, ok = v.size() <= 64;
        else if (opt == "--issuer")
            p.issuer = v, ok = v.size() <= 64;
        else if (opt == "--oem-info")
            p.oem_info = v, ok = v.size() <= 128;
        else if (opt == "--oem-info-hex") {
            // The decoded bytes go into the text field as they are, so the OEM information may
            // hold zero bytes or non-printing bytes.
            bytes raw;
            ok = from_hex(v, raw) && raw.size() <= 128;
            p.oem_info.assign(raw.begin(), raw.end());
        } else if (opt == "--hardware-version")
            ok = parse_version(v, p.hw_version);
        else if (opt == "--firmware-version")
            ok = parse_version(v, p.fw_version);
        else if (opt == "--user-pin")
            p.user_pin = v, ok = !v.empty() && v.size() <= 32;
        else if (opt == "--admin-pin")
            p.admin_pin = v, ok = !v.empty() && v.size() <= 32;
        else if (opt == "--max-retries")
            ok = parse_number(v, 1, 15, n), p.max_tries = static_cast<uint8_t>(n);
        else if (opt == "--app-extended")
            ok = parse_number(v, 0, 0xFFFFFFFFul, n), p.app_extended_value = static_cast<uint32_t>(n);
        else if (opt == "--max-buffer")
            ok = parse_number(v, 64, 1099, n), p.max_buffer = static_cast<uint16_t>(n);
        else if (opt == "--key-slots")
            ok = parse_number(v, 1, 255, n), p.key_slots = static_cast<uint32_t>(n);
        else if (opt == "--config-size")
            ok = parse_number(v, 0, 65535, n), p.config_size = static_cast<uint32_t>(n);
        else if (opt == "--safe-size")
            ok = parse_number(v, 0, 65520, n) && n % 16 == 0, p.safe_size = static_cast<uint32_t>(n);
        else if (opt == "--user-size")
            ok = parse_number(v, 0, 65535, n), p.user_size = static_cast<uint32_t>(n);
        else if (opt == "--disk-sectors")
            ok = parse_number(v, 1, 128, n), p.disk_sectors = static_cast<uint32_t>(n);
        else if (opt == "--main-key")
            ok = from_hex(v, p.main_key) && p.main_key.size() == 32;
        else if (opt == "--seed")
            ok = from_hex(v, p.seed) && p.seed.size() <= 4096;
        else {
            error = "unknown option " + opt;
            return false;
        }
        // Every bad value gets the same message, naming the option and the text given.
        if (!ok) {
            error = "bad value for " + opt + ": " + v;
            return false;
        }
    }
    // The required options are checked only after all arguments are read, so their position on the
    // command line does not matter.
    if (o.state_file.empty()) {
        error = "--state FILE is required";
        return false;
    }
    if (o.bus_dir.empty()) {
        error = "no bus directory: give --bus DIR or set R5_VDEV_DIR";
        return false;
    }
    return true;
}

}  // namespace r5::vtoken
