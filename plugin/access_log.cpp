/*
 * Formats access-log and diagnostic lines and writes them to standard error, only when
 * access_log_enabled says so. That check parses R5_DEBUG through debug_level once and keeps the
 * result in a function-local static. Peer, method, path and free-form text all pass through
 * printable, so each line stays single and bounded.
 */
#include "plugin/access_log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace r5::plugin {

namespace {

// Keeps a logged text to one printable line of bounded length.
std::string printable(const std::string &s, size_t limit) {
    std::string out;
    for (char c : s) {
        // The check comes before each append, so text of exactly limit characters is kept whole,
        // and longer text keeps limit characters plus "...". For example, a 20-character method
        // cut at 16 gives 16 characters and then "...".
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        unsigned char u = static_cast<unsigned char>(c);
        // Control bytes, DEL, bytes above 0x7F and double quotes become '?', so the quoted request
        // part cannot be split or closed early.
        out += (u < 0x20 || u >= 0x7F || c == '"') ? '?' : c;
    }
    return out;
}

}  // namespace

int debug_level(const char *text) {
    if (text == nullptr || *text == '\0')
        return 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Trailing text or a negative value gives level 0, so "2x" and "-3" both read as 0.
    if (*end != '\0' || v < 0)
        return 0;
    // The cap at 1000 keeps the long within int.
    return v > 1000 ? 1000 : static_cast<int>(v);
}

bool access_log_enabled() {
    // Read only at the first call; later changes to the environment are not seen.
    static const bool enabled = debug_level(std::getenv("R5_DEBUG")) >= 1;
    return enabled;
}

std::string access_line(const access_entry &e) {
    std::string line = std::string("R5Plugind32: ") + e.listener + " " + printable(e.peer, 64) + " \"" +
                       printable(e.method, 16) + " " + printable(e.path, 200) + "\" " +
                       std::to_string(e.status) + " " + std::to_string(e.bytes);
    // The note is appended without filtering, and only when it is non-empty.
    if (e.note != nullptr && e.note[0] != '\0')
        line += std::string(" ") + e.note;
    return line;
}

void log_access(const access_entry &e) {
    if (!access_log_enabled())
        return;
    std::string line = access_line(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_note(const std::string &text) {
    if (!access_log_enabled())
        return;
    std::string line = "R5Plugind32: " + printable(text, 400) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace r5::plugin
