// Control commands: plug/unplug, reply faults, LED mode, tries and the
// command transcript.
#include "control.h"

#include "decimal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace r5::vtoken {

namespace {

// A partial line longer than this closes the connection.
constexpr size_t max_line = 1024;
// This is the upper bound for fault counts and for the reply number of at.
constexpr unsigned max_count = 1000000;
// This is the upper bound for delay-ms, in milliseconds.
constexpr unsigned max_delay_ms = 60000;

// At most 9 digits are read, so the value stays below 10^9 before the limit test. With limit
// 1000000, "1000001" fails, and on failure out is left unchanged.
bool parse_count(const std::string &s, unsigned limit, unsigned &out) {
    unsigned long v = 0;
    if (!parse_decimal(s, 9, v) || v > limit)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Loops because send may write only part of the text. MSG_NOSIGNAL makes a closed peer an error
// rather than SIGPIPE, and a result of 0 counts as failure so the loop cannot spin.
bool send_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// The faults a control line can arm now or aim at a later reply.
bool fault_of(const std::string &name, fault_kind &kind) {
    // unplug is not a fault kind here, so only the at form can arm it.
    if (name == "drop-replies")
        kind = fault_kind::drop;
    else if (name == "delay-ms")
        kind = fault_kind::delay;
    else if (name == "stale-seq")
        kind = fault_kind::stale;
    else if (name == "corrupt")
        kind = fault_kind::corrupt;
    else if (name == "overlong")
        kind = fault_kind::overlong;
    else
        return false;
    return true;
}

// "at K FAULT [VALUE]": the fault applies from the K-th reply from now.
std::string aim_fault(std::istringstream &in, control_target &t) {
    // Missing words stay empty. An empty value fails parse_count, so every fault except unplug
    // needs an explicit value, and the default of 1 is kept only for unplug.
    std::string k_text, name, value_text, extra;
    in >> k_text >> name >> value_text;
    if (in >> extra)
        return "error: too many arguments";
    unsigned k = 0;
    // Reply numbers start at 1, and 0 is refused.
    if (!parse_count(k_text, max_count, k) || k == 0)
        return "error: at needs a reply number from 1 to " + std::to_string(max_count);
    fault_kind kind;
    unsigned value = 1;
    if (name == "unplug") {
        if (!value_text.empty())
            return "error: unplug takes no argument";
        kind = fault_kind::unplug;
    } else if (fault_of(name, kind)) {
        unsigned limit = kind == fault_kind::delay ? max_delay_ms : max_count;
        if (!parse_count(value_text, limit, value))
            return "error: " + name + " needs a count from 0 to " + std::to_string(limit);
    } else {
        return "error: at takes drop-replies, delay-ms, stale-seq, corrupt, overlong or unplug";
    }
    // aim can refuse when too many faults are already waiting.
    if (!t.faults.aim(k, kind, value))
        return "error: too many faults waiting";
    return "ok";
}

}  // namespace

std::string run_control(const std::string &line, control_target &t) {
    std::istringstream in(line);
    std::string cmd, arg, extra;
    in >> cmd;
    // at is dispatched before reading arg because it takes up to three further words.
    if (cmd == "at")
        return aim_fault(in, t);
    in >> arg;
    if (in >> extra)
        return "error: too many arguments";

    if (cmd == "unplug" || cmd == "plug") {
        if (!arg.empty())
            return "error: " + cmd + " takes no argument";
        if (cmd == "unplug") {
            t.devices.unplug();
            return "ok";
        }
        std::string error;
        return t.devices.plug(error) ? "ok" : "error: " + error;
    }
    fault_kind kind;
    if (fault_of(cmd, kind)) {
        unsigned n = 0;
        unsigned limit = kind == fault_kind::delay ? max_delay_ms : max_count;
        if (!parse_count(arg, limit, n))
            return "error: " + cmd + " needs a count from 0 to " + std::to_string(limit);
        // default can only be delay, since fault_of yields no other kind outside these four.
        switch (kind) {
        case fault_kind::drop: t.faults.set_drop(n); break;
        case fault_kind::stale: t.faults.set_stale(n); break;
        case fault_kind::corrupt: t.faults.set_corrupt(n); break;
        case fault_kind::overlong: t.faults.set_overlong(n); break;
        default: t.faults.set_delay(n); break;
        }
        return "ok";
    }
    if (cmd == "clear-faults") {
        if (!arg.empty())
            return "error: clear-faults takes no argument";
        t.faults.clear();
        return "ok";
    }
    if (cmd == "led") {
        if (!arg.empty())
            return "error: led takes no argument";
        // The LED mode is answered as a decimal number.
        return std::to_string(t.tok.led_mode());
    }
    if (cmd == "tries") {
        if (!arg.empty())
            return "error: tries takes no argument";
        uint8_t user = 0, admin = 0;
        t.tok.tries(user, admin);
        return "user " + std::to_string(user) + " admin " + std::to_string(admin);
    }
    if (cmd == "transcript") {
        if (arg == "on") {
            t.faults.transcript_on();
            return "ok";
        }
        if (arg == "off") {
            t.faults.transcript_off();
            return "ok";
        }
        if (!arg.empty())
            return "error: transcript takes on, off or nothing";
        // Each recorded command is put on its own line, followed by "end", so a client reads until
        // that line.
        std::string out;
        for (const auto &c : t.faults.transcript())
            out += c + "\n";
        return out + "end";
    }
    // A blank or all-whitespace line leaves cmd empty.
    if (cmd.empty())
        return "error: empty command";
    return "error: unknown command " + cmd;
}

void serve_control(int fd, control_target &target) {
    std::string pending;
    char buf[512];
    for (;;) {
        size_t nl;
        // All complete lines are answered in order before reading more, so several commands in one
        // recv each get an answer.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // A trailing carriage return is stripped so CRLF clients work.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!send_all(fd, run_control(line, target) + "\n"))
                return;
        }
        // Checked only after complete lines are drained, so only an unterminated line longer than
        // 1024 bytes ends the connection.
        if (pending.size() > max_line) {
            send_all(fd, "error: line too long\n");
            return;
        }
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout just loops around. The function returns only on a socket error, a
        // failed send, or the peer closing.
        int r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR)
            return;
        if (r <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed the connection.
        if (n <= 0)
            return;
        pending.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace r5::vtoken
