// r5tool asking for PINs on a terminal: the PIN typed is not echoed, a new
// PIN is asked twice, and two entries that differ change nothing.
#include <pty.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "r5tool_fixture.h"

namespace r5::tooltest {
namespace {

// r5tool on a pseudo-terminal of its own, answering each prompt in turn.
struct terminal_run {
    std::string screen;  // everything the terminal showed
    int exit_code = -1;
};

// Reads what the terminal shows until it holds text (or the program ends);
// false when it ended first.
bool read_until(int master, const std::string &text, std::string &screen) {
    while (screen.find(text) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            return false;
        char buf[512];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            return false;
        screen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

terminal_run run_on_terminal(const std::string &bus, const std::vector<std::string> &args,
                             const std::vector<std::pair<std::string, std::string>> &answers) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        setenv("R5_VDEV_DIR", bus.c_str(), 1);
        for (const char *name : {"R5TOOL_PIN", "R5TOOL_ADMIN_PIN", "R5TOOL_NEW_PIN"})
            unsetenv(name);
        std::vector<char *> argv{const_cast<char *>(R5TOOL_BINARY)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    terminal_run r;
    for (const auto &[prompt, answer] : answers) {
        if (!read_until(master, prompt, r.screen))
            break;
        r.screen.erase(r.screen.find(prompt), prompt.size());
        r.screen += "[" + prompt + "]";
        std::string line = answer + "\n";
        if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            break;
    }
    read_until(master, "\x04never shown", r.screen);  // the rest, up to the end
    ::close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

TEST_F(tool_test, AsksForThePinOnTheTerminalWithoutEcho) {
    terminal_run r = run_on_terminal(bus, {"verify"}, {{"User PIN: ", user_pin}});
    EXPECT_EQ(r.exit_code, exit_ok) << r.screen;
    EXPECT_NE(r.screen.find("[User PIN: ]"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("user PIN verified"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find(user_pin), std::string::npos) << "the PIN was echoed: " << r.screen;

    r = run_on_terminal(
        bus, {"change-pin"},
        {{"User PIN: ", user_pin}, {"New PIN: ", "24681357"}, {"Repeat the new PIN: ", "24681357"}});
    EXPECT_EQ(r.exit_code, exit_ok) << r.screen;
    EXPECT_EQ(r.screen.find("24681357"), std::string::npos) << r.screen;
    ok({"verify"}, {{"R5TOOL_PIN", "24681357"}});
}

TEST_F(tool_test, NewPinEntriesThatDifferChangeNothing) {
    ASSERT_EQ(token->control("transcript on"), "ok");
    terminal_run r = run_on_terminal(
        bus, {"change-pin"},
        {{"User PIN: ", user_pin}, {"New PIN: ", "24681357"}, {"Repeat the new PIN: ", "24681358"}});
    EXPECT_EQ(r.exit_code, exit_usage) << r.screen;
    EXPECT_NE(r.screen.find("the two entries of the new PIN differ; nothing was changed"), std::string::npos)
        << r.screen;
    EXPECT_FALSE(was_sent(cmd_verify_pin));
    ok({"verify"}, {{"R5TOOL_PIN", user_pin}});
}

}  // namespace
}  // namespace r5::tooltest
