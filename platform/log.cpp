// The diagnostics switch, the line writer and the hex dump.
#include "platform/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace r5::logging {

// Starts at level_unread so that the first level() call reads R5_DEBUG. After that every check is
// a single load.
std::atomic<int> current_level{level_unread};

namespace {

// One mutex guards the sink, the hook and every emitted line, so lines from this process's threads
// never interleave and a sink change cannot race with a write.
struct log_state {
    std::mutex mutex;
    sink_fn sink;
    mask_hook_fn mask_hook;
};

log_state &state() {
    // Never destroyed: a line may still be written while the process exits.
    static auto *s = new log_state;
    return *s;
}

int parse_level(const char *text) {
    if (text == nullptr || text[0] == '\0')
        return 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // "2" gives 2, "42" is clamped to level_max and "-3" to 0, while "yes" or "2x" (trailing text)
    // give 1.
    if (end == text || *end != '\0')
        return 1;  // any other text: switched on
    return static_cast<int>(std::clamp<long>(v, 0, level_max));
}

// Writes the line to standard error in one write(), so that lines of
// several threads or processes do not interleave.
void to_stderr(const std::string &line) {
    std::string out = line;
    out.push_back('\n');
    const char *p = out.data();
    size_t left = out.size();
    while (left > 0) {
        // A failing or zero-length write drops the rest of the line instead of retrying without
        // end.
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void emit(const std::string &line) {
    log_state &s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.sink)
        s.sink(line);
    else
        to_stderr(line);
}

std::string prefix(const char *function) {
    std::string p = "r5: ";
    p += function != nullptr ? function : "?";
    p += ": ";
    return p;
}

bool is_masked(size_t offset, const std::vector<byte_range> &masked) {
    for (const byte_range &r : masked) {
        // Written as a difference so that offset + length cannot overflow. A range {4, 2} masks
        // offsets 4 and 5, and a zero-length range masks nothing.
        if (offset >= r.offset && offset - r.offset < r.length)
            return true;
    }
    return false;
}

}  // namespace

int read_level_from_environment() {
    int expected = level_unread;
    const int l = parse_level(std::getenv("R5_DEBUG"));
    // A level set meanwhile by set_level() wins.
    if (!current_level.compare_exchange_strong(expected, l, std::memory_order_relaxed))
        return expected;
    return l;
}

void set_level(int l) { current_level.store(std::clamp(l, 0, level_max), std::memory_order_relaxed); }

void set_sink(sink_fn sink) {
    log_state &s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.sink = std::move(sink);
}

void set_mask_hook(mask_hook_fn hook) {
    log_state &s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.mask_hook = std::move(hook);
}

void write(const char *function, const char *format, ...) {
    char text[line_max + 1];
    va_list args;
    va_start(args, format);
#if defined(__MINGW32__)
    const int n = __mingw_vsnprintf(text, sizeof text, format, args);
#else
    // n is the untruncated length, so a longer text is cut at line_max bytes and still written.
    const int n = std::vsnprintf(text, sizeof text, format, args);
#endif
    va_end(args);
    if (n < 0)
        return;
    emit(prefix(function) + text);
}

void hex(const char *function, const char *what, const uint8_t *data, size_t len,
         const std::vector<byte_range> &masked) {
    if (data == nullptr)
        len = 0;
    std::vector<byte_range> all = masked;
    {
        log_state &s = state();
        std::lock_guard<std::mutex> hold(s.mutex);
        // The hook runs under the log mutex, which is why it must not log. It appends ranges to
        // the local copy, never to the caller's vector.
        if (s.mask_hook && len > 0)
            s.mask_hook(what != nullptr ? what : "", data, len, all);
    }
    const std::string head = prefix(function);
    const size_t shown = std::min(len, dump_max);
    char line[128];
    std::snprintf(line, sizeof line, "%s (%zu bytes%s)", what != nullptr ? what : "data", len,
                  shown < len ? ", cut" : "");
    emit(head + line);
    static const char digits[] = "0123456789abcdef";
    for (size_t off = 0; off < shown; off += 16) {
        std::string text = head;
        // Each line starts with the offset in at least four hex digits, so 32 prints as "  0020:",
        // followed by up to 16 bytes.
        std::snprintf(line, sizeof line, "  %04zx:", off);
        text += line;
        for (size_t i = off; i < std::min(off + 16, shown); ++i) {
            text.push_back(' ');
            if (is_masked(i, all)) {
                text += "**";
            } else {
                // High nibble first, so 0xab prints as "ab".
                text.push_back(digits[data[i] >> 4]);
                text.push_back(digits[data[i] & 0x0F]);
            }
        }
        emit(text);
    }
}

}  // namespace r5::logging
