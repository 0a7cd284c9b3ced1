// Diagnostics of the middleware: lines on standard error that name the
// function and the reason, and hex dumps of buffers with chosen byte ranges
// masked. Off unless R5_DEBUG asks for them.
//
// Levels (R5_DEBUG, read once, at the first check):
//   unset, empty or 0   nothing is written
//   1                   failures and refusals, one line each
//   2 and higher        also traces and hex dumps of frames
// Any other text turns level 1 on.
//
// Use the macros: they test the level before any argument is evaluated, so
// a disabled line costs one relaxed atomic load.
//
//   R5_LOG(1, "bus directory %s refused: owned by uid %u", dir, uid);
//   R5_LOG_HEX(2, "output report", data, len, {});
//
// Masking: a dump prints "**" in place of every byte inside the ranges the
// caller passes and the ranges the process-wide mask hook adds (the hook
// sees the label and the bytes and names what must not be shown: PIN
// blocks, keys, MACs).
//
// Lines go to standard error as "r5: <function>: <text>", or to the sink a
// program or test installs. Every entry point is thread-safe; a sink or hook
// must not log itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace r5::logging {

// Level before R5_DEBUG has been read.
constexpr int level_unread = -1;
constexpr int level_max = 9;
// Longest text of one line, and most bytes one dump shows.
constexpr size_t line_max = 1024;
constexpr size_t dump_max = 4096;

extern std::atomic<int> current_level;
int read_level_from_environment();

// The level in effect.
inline int level() noexcept {
    const int l = current_level.load(std::memory_order_relaxed);
    return l != level_unread ? l : read_level_from_environment();
}

inline bool enabled(int at) noexcept { return level() >= at; }

// Sets the level (clamped to 0 .. level_max); R5_DEBUG is then not read.
void set_level(int l);

// Where lines go; an empty function restores standard error. Each call gets
// one whole line without its line end.
using sink_fn = std::function<void(const std::string &line)>;
void set_sink(sink_fn sink);

struct byte_range {
    size_t offset = 0;
    size_t length = 0;
};

// Adds the ranges of data (labelled what) that a dump must not show.
using mask_hook_fn =
    std::function<void(const char *what, const uint8_t *data, size_t len, std::vector<byte_range> &masked)>;
void set_mask_hook(mask_hook_fn hook);

// The format rules of write(): the C99 ones (%zu, %llu) on every platform.
// mingw-w64's plain printf attribute means the Microsoft runtime's rules,
// which know no %zu, so there the GNU rules are named and write() formats
// with mingw's own C99 printf.
#if defined(__MINGW32__)
#define R5_LOG_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define R5_LOG_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

// Writes one line; called through R5_LOG. The text is cut to line_max bytes.
void write(const char *function, const char *format, ...) R5_LOG_FORMAT(2, 3);

// Writes a dump of data, 16 bytes a line with their offset, at most
// dump_max bytes; called through R5_LOG_HEX.
void hex(const char *function, const char *what, const uint8_t *data, size_t len,
         const std::vector<byte_range> &masked);

}  // namespace r5::logging

#define R5_LOG(at, ...)                                                                                      \
    do {                                                                                                     \
        if (::r5::logging::enabled(at))                                                                      \
            ::r5::logging::write(__func__, __VA_ARGS__);                                                     \
    } while (0)

#define R5_LOG_HEX(at, what, data, len, ...)                                                                 \
    do {                                                                                                     \
        if (::r5::logging::enabled(at))                                                                      \
            ::r5::logging::hex(__func__, what, data, len, __VA_ARGS__);                                      \
    } while (0)
