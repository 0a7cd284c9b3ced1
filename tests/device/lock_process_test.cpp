// The per-device and command locks between real processes: a holder keeps
// others out, its release lets the next in, and a holder killed with
// SIGKILL does not block anyone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "device/device_locker.h"
#include "device/device_manager.h"

namespace r5 {
namespace {

const char lock_name[] = "process-test";

// A child that takes the lock, reports 'L', waits for any byte on its input
// pipe, releases, reports 'R' and exits.
struct holder {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    void start(bool command_lock) {
        int down[2], up[2];
        ASSERT_EQ(::pipe(down), 0);
        ASSERT_EQ(::pipe(up), 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            char c = 0;
            if (command_lock) {
                mk_auto_mutex guard;
                c = guard.held() ? 'L' : 'F';
                if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) < 0)
                    ::_exit(2);
            } else {
                device_mutex_locker locker;
                locker.open(lock_name, 0);
                locker.wait(platform::wait_forever);
                c = locker.holds() == 1 ? 'L' : 'F';
                if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) < 0)
                    ::_exit(2);
                locker.release();
            }
            c = 'R';
            ::_exit(::write(up[1], &c, 1) == 1 ? 0 : 3);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_child = down[1];
        from_child = up[0];
    }
    char next() {
        char c = 0;
        return ::read(from_child, &c, 1) == 1 ? c : 0;
    }
    int finish() {
        char go = 'g';
        if (::write(to_child, &go, 1) != 1)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill9() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~holder() {
        if (to_child >= 0)
            ::close(to_child);
        if (from_child >= 0)
            ::close(from_child);
        if (pid > 0)
            kill9();
    }
};

// Runs fn in a child process and returns its exit code.
template <class Fn> int in_child(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int try_locker(uint32_t ms) {
    mutex_state s;
    if (s.create(std::string("Global\\") + lock_name) != 0)
        return 10;
    int32_t holds = s.wait(ms);
    if (holds > 0)
        s.release();
    return holds > 0 ? 0 : 1;
}

class LockProcessTest : public test::bus_fixture {};

TEST_F(LockProcessTest, HolderKeepsOtherProcessesOutUntilRelease) {
    holder a;
    a.start(false);
    ASSERT_EQ(a.next(), 'L');
    EXPECT_EQ(in_child([] { return try_locker(0); }), 1);  // held elsewhere
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(a.next(), 'R');
    EXPECT_EQ(in_child([] { return try_locker(0); }), 0);
}

TEST_F(LockProcessTest, KilledHolderDoesNotBlockTheNext) {
    holder a;
    a.start(false);
    ASSERT_EQ(a.next(), 'L');
    EXPECT_EQ(in_child([] { return try_locker(0); }), 1);
    a.kill9();
    // The mutex is abandoned; the next waiter owns it (a long bound, so a
    // broken lock ends the test instead of hanging it).
    EXPECT_EQ(in_child([] { return try_locker(20000); }), 0);
    EXPECT_EQ(try_locker(0), 0);
}

TEST_F(LockProcessTest, CommandLockSerialisesProcesses) {
    holder a;
    a.start(true);
    ASSERT_EQ(a.next(), 'L');
    std::string name = mk_auto_mutex::command_lock_name(device_filter_text());
    auto try_command = [name](uint32_t ms) {
        mutex_state s;
        if (s.create(name) != 0)
            return 10;
        int32_t holds = s.wait(ms);
        if (holds > 0)
            s.release();
        return holds > 0 ? 0 : 1;
    };
    EXPECT_EQ(in_child([&] { return try_command(0); }), 1);
    a.kill9();
    {
        mk_auto_mutex guard;  // abandoned by the killed holder: taken at once
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(in_child([&] { return try_command(0); }), 1);
    }
    EXPECT_EQ(in_child([&] { return try_command(0); }), 0);
}

}  // namespace
}  // namespace r5
