/*
 * Reads a PIN from the kind's file option, then its environment variable, then a prompt on
 * /dev/tty with echo off, in that order. Each source gives only its first line, with a line end of
 * "\n" or "\r\n" removed, and checked refuses an empty or overlong result. While echo is off,
 * signal handlers stored in file-wide state put the terminal back before the process dies.
 * Intermediate strings that held the PIN are wiped before they go.
 */
#include "pin_source.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "data_io.h"
#include "failure.h"
#include "platform/unique_fd.h"

namespace r5tool {

namespace {

// Longest PIN line read from a file, a variable or the terminal.
constexpr size_t max_pin_line = 256;

const char *pin_label(pin_kind kind) {
    switch (kind) {
    case pin_kind::user: return "user PIN";
    case pin_kind::admin: return "administrator PIN";
    case pin_kind::new_pin: return "new PIN";
    }
    return "PIN";
}

// The first line of text, without its line end.
secret first_line(std::string &text) {
    size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    wipe_string(text);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return secret(std::move(line));
}

secret checked(secret pin, pin_kind kind, const std::string &where) {
    // Empty is a usage fault and over 256 bytes is bad data, so the two cases exit with different
    // codes.
    if (pin.empty())
        throw usage_error("the " + std::string(pin_label(kind)) + " from " + where + " is empty");
    if (pin.size() > max_pin_line)
        throw bad_data("the " + std::string(pin_label(kind)) + " from " + where + " is too long");
    return pin;
}

// ---- terminal ------------------------------------------------------------

// The terminal's settings while echo is off, restored by a signal that ends
// the program at the prompt.
int tty_fd = -1;
struct termios saved_tty;

// Restores the saved settings, then puts back the default action and raises the signal again, so
// the process still ends the way that signal would end it.
extern "C" void restore_tty_and_die(int sig) {
    if (tty_fd >= 0)
        tcsetattr(tty_fd, TCSAFLUSH, &saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

class echo_off {
public:
    explicit echo_off(int fd) : fd_(fd) {
        // On a descriptor that is not a terminal nothing is changed: no handlers are installed and
        // active_ stays false.
        if (tcgetattr(fd, &saved_tty) != 0)
            return;
        tty_fd = fd;
        // Handlers go in before echo is turned off, so a signal arriving at any point afterwards
        // finds the settings to restore.
        for (int sig : signals)
            old_[index(sig)] = signal(sig, restore_tty_and_die);
        struct termios quiet = saved_tty;
        // ECHONL is cleared as well, so not even the Enter key is echoed; ICANON keeps line
        // editing, so read returns at the end of the line.
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~echo_off() {
        if (active_)
            tcsetattr(fd_, TCSAFLUSH, &saved_tty);
        // tty_fd is set only when handlers were installed, so the earlier handlers are put back
        // only in that case.
        if (tty_fd >= 0) {
            for (int sig : signals)
                signal(sig, old_[index(sig)]);
            tty_fd = -1;
        }
    }
    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;

private:
    static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    static size_t index(int sig) {
        for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
            if (signals[i] == sig)
                return i;
        // Never reached for the five signals listed, which are the only ones passed in.
        return 0;
    }
    int fd_;
    bool active_ = false;
    // Five entries, one for each member of signals.
    sighandler_t old_[5] = {};
};

// Retries after EINTR and resumes after short writes, but gives up without a report on an error or
// a zero-byte write; the prompt is only a courtesy.
void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

secret ask(int fd, const std::string &prompt) {
    std::string line;
    {
        // Echo goes off before the prompt shows, so nothing typed after it
        // is ever shown.
        echo_off quiet(fd);
        write_all(fd, prompt);
        char c = 0;
        for (;;) {
            // One byte at a time, so nothing past the line end is taken from the terminal.
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || c == '\n')
                break;
            // Storing stops at 257 bytes, one past the limit: an overlong entry still reaches
            // checked as too long, while the loop keeps reading to the end of the line.
            if (line.size() <= max_pin_line)
                line.push_back(c);
        }
        // Clears the last byte read, which may have been part of the PIN.
        c = 0;
    }
    // Echo was off, so the user's Enter was not shown; this moves the cursor to the next line.
    write_all(fd, "\n");
    return first_line(line);
}

secret prompt_for(pin_kind kind) {
    // The controlling terminal is opened instead of standard input, so the prompt works even when
    // standard input carries data or a PIN file.
    const r5::platform::unique_fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty)
        throw usage_error(std::string("no ") + pin_label(kind) + " given: use --" + pin_option(kind) +
                          " FILE or set " + pin_variable(kind) + " (there is no terminal to ask on)");
    std::string label = pin_label(kind);
    // "user PIN" becomes "User PIN" for the prompt.
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    secret pin = checked(ask(tty.get(), label + ": "), kind, "the terminal");
    if (kind == pin_kind::new_pin) {
        // The repeat is compared with the first entry, which has already passed checked, so it
        // needs no check of its own.
        secret again = ask(tty.get(), "Repeat the " + std::string(pin_label(kind)) + ": ");
        if (again.text() != pin.text())
            throw usage_error("the two entries of the new PIN differ; nothing was changed");
    }
    return pin;
}

}  // namespace

const char *pin_option(pin_kind kind) {
    switch (kind) {
    case pin_kind::user: return "pin-file";
    case pin_kind::admin: return "admin-pin-file";
    case pin_kind::new_pin: return "new-pin-file";
    }
    return "pin-file";
}

const char *pin_variable(pin_kind kind) {
    switch (kind) {
    case pin_kind::user: return "R5TOOL_PIN";
    case pin_kind::admin: return "R5TOOL_ADMIN_PIN";
    case pin_kind::new_pin: return "R5TOOL_NEW_PIN";
    }
    return "R5TOOL_PIN";
}

secret read_pin(const invocation &inv, pin_kind kind) {
    if (const std::string *file = inv.value(pin_option(kind))) {
        // The limit of 258 bytes leaves room for a 256-byte PIN and "\r\n"; a larger file, even
        // one whose first line is short, is refused by read_input_text with exit_bad_data.
        std::string text = read_input_text(*file, max_pin_line + 2, pin_label(kind));
        return checked(first_line(text), kind, *file == "-" ? "standard input" : *file);
    }
    if (const char *value = std::getenv(pin_variable(kind))) {
        std::string text = value;
        return checked(first_line(text), kind, pin_variable(kind));
    }
    return prompt_for(kind);
}

}  // namespace r5tool
