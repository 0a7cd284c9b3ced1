/*
 * Moves command data between files or the standard streams and bytes, in raw, hex or Base64 form.
 * Reading is read_input_text (the whole stream, capped) followed by decode, with read_data
 * choosing the text cap from a byte limit and checking the decoded size. Writing is encode
 * followed by write_output_text. parse_format and default_format pick the format from an option or
 * from whether the path is "-". Problems are thrown as file_error, bad_data or usage_error for the
 * caller to report.
 */
#include "data_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mbedtls/base64.h>

#include "failure.h"
#include "platform/unique_fd.h"

namespace r5tool {

namespace {

// Only these four characters are skipped by both decoders; any other white space is an error.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// White space may fall anywhere, even between the two digits of one byte: "a b" decodes to the
// byte 0xab. The position in an error counts from 1 over the original text, spaces included.
bytes decode_hex(const std::string &text, const std::string &what) {
    bytes out;
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (is_space(c))
            continue;
        int v = hex_value(c);
        if (v < 0)
            throw bad_data("bad hex in " + what + ": character " + std::to_string(i + 1) +
                           " is not a hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw bad_data("bad hex in " + what + ": an odd number of hex digits");
    return out;
}

bytes decode_base64(const std::string &text, const std::string &what) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (!is_space(c))
            compact.push_back(c);
    // Padding is therefore required: after stripping white space, "QUJD" is accepted but "QUI" is
    // refused before decoding.
    if (compact.size() % 4 != 0)
        throw bad_data("bad Base64 in " + what + ": its length is not a multiple of 4");
    // compact.size() / 4 * 3 is the most bytes the groups can yield; the buffer holds one byte
    // more, and resize trims it to what was produced.
    bytes out(compact.size() / 4 * 3 + 1);
    size_t produced = 0;
    int rc = mbedtls_base64_decode(out.data(), out.size(), &produced,
                                   reinterpret_cast<const unsigned char *>(compact.data()), compact.size());
    if (rc != 0)
        throw bad_data("bad Base64 in " + what);
    out.resize(produced);
    return out;
}

// Lowercase, two digits a byte, with no separators.
std::string encode_hex(const bytes &data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string encode_base64(const bytes &data) {
    size_t needed = 0;
    // This call has no buffer and is made only to learn the size needed. That size leaves room for
    // a terminating NUL that the encoded text does not include, hence the resize to produced
    // below.
    mbedtls_base64_encode(nullptr, 0, &needed, data.data(), data.size());
    std::string out(needed, '\0');
    size_t produced = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &produced, data.data(),
                              data.size()) != 0)
        throw failure(exit_failed, "cannot encode Base64");
    out.resize(produced);
    return out;
}

std::string name_of(const std::string &path) { return path == "-" ? std::string("standard input") : path; }

}  // namespace

data_format parse_format(const std::string &text, const char *option) {
    if (text == "raw")
        return data_format::raw;
    if (text == "hex")
        return data_format::hex;
    if (text == "base64")
        return data_format::base64;
    throw usage_error(std::string("--") + option + " takes raw, hex or base64, not \"" + text + "\"");
}

// Hex when the path is "-", raw for a named file.
data_format default_format(const std::string &target) {
    return target == "-" ? data_format::hex : data_format::raw;
}

const char *format_name(data_format f) {
    switch (f) {
    case data_format::raw: return "raw";
    case data_format::hex: return "hex";
    case data_format::base64: return "base64";
    }
    // Reached only by a value outside the three enumerators.
    return "raw";
}

// limit is in characters read. Reading stops with bad_data as soon as the total would pass it, so
// with limit 100 a 150-byte input fails without reading the rest, while exactly 100 bytes are
// accepted.
std::string read_input_text(const std::string &path, size_t limit, const std::string &what) {
    // Standard input is borrowed, a named file owned (and closed on every way out).
    r5::platform::unique_fd file;
    if (path != "-") {
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file)
            throw file_error("cannot read " + what + " from " + path + ": " + std::strerror(errno));
    }
    const int fd = file ? file.get() : STDIN_FILENO;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read cut short by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw file_error("cannot read " + what + " from " + name_of(path) + ": " + std::strerror(errno));
        if (n == 0)
            break;
        if (data.size() + static_cast<size_t>(n) > limit) {
            std::memset(buf, 0, sizeof buf);
            throw bad_data(what + " from " + name_of(path) + " is larger than " + std::to_string(limit) +
                           " bytes");
        }
        data.append(buf, static_cast<size_t>(n));
    }
    std::memset(buf, 0, sizeof buf);
    return data;
}

void write_output_text(const std::string &path, const std::string &data) {
    const bool to_stdout = path == "-";
    r5::platform::unique_fd file;
    if (!to_stdout) {
        // A new file is created with mode 0600, so only its owner can read or write it; an
        // existing one is truncated.
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file)
            throw file_error("cannot write " + path + ": " + std::strerror(errno));
    }
    const int fd = to_stdout ? STDOUT_FILENO : file.get();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is treated as EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            throw file_error("cannot write " + (to_stdout ? std::string("standard output") : path) + ": " +
                             std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // A file's close() can be the first to report a failed write: checked.
    if (!to_stdout && ::close(file.release()) != 0)
        throw file_error("cannot write " + path + ": " + std::strerror(errno));
}

bytes decode(const std::string &text, data_format f, const std::string &what) {
    switch (f) {
    // Raw text is copied byte for byte, including any newline at its end.
    case data_format::raw: return bytes(text.begin(), text.end());
    case data_format::hex: return decode_hex(text, what);
    case data_format::base64: return decode_base64(text, what);
    }
    return {};
}

// line_end adds a newline to hex and Base64 only; raw output is never altered.
std::string encode(const bytes &data, data_format f, bool line_end) {
    switch (f) {
    case data_format::raw: return std::string(data.begin(), data.end());
    case data_format::hex: return encode_hex(data) + (line_end ? "\n" : "");
    case data_format::base64: return encode_base64(data) + (line_end ? "\n" : "");
    }
    return {};
}

bytes read_data(const std::string &path, data_format f, const std::string &what, size_t limit) {
    // Hex takes two characters a byte and Base64 four for three, plus white space.
    size_t text_limit = f == data_format::raw ? limit : limit * 2 + limit / 8 + 64;
    // The text cap is looser than the byte limit so that white space fits: for a limit of 1000
    // bytes in hex, 2000 + 125 + 64 = 2189 characters may be read.
    std::string text = read_input_text(path, text_limit, what);
    bytes data = decode(text, f, what + " from " + name_of(path));
    // Checked again after decoding because the text cap lets more through: 2189 hex digits with no
    // spaces would decode to 1094 bytes, above a limit of 1000.
    if (data.size() > limit)
        throw bad_data(what + " from " + name_of(path) + " is larger than " + std::to_string(limit) +
                       " bytes");
    return data;
}

}  // namespace r5tool
