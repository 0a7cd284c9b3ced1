// The named mutex on Windows kernel mutexes: nesting, exclusion with
// time-outs, abandonment, the object names and their null access list, and
// contention with a second process (r5win_mutex_holder) that is killed while
// holding it.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/windows/mutex_name.h"
#include "plugin/module_path.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using platform::open_named_mutex;
using platform::wait_forever;
using platform::wait_result;
using platform::win::mutex_object_name;

// Shaped like the command lock's name, "Global\" followed by device filter text; the fixture's
// name space means it maps to a different object in each test.
const char lock_name[] = "Global\\r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d";

// Each test works in a name space of its own, which child processes inherit.
class NamedMutex : public ::testing::Test {
protected:
    // A fresh name space per test keeps tests, and holder processes left over from them, from
    // sharing a mutex; child processes inherit it through the environment.
    void SetUp() override {
        space_ = wintest::unique_name("r5-wtest");
        wintest::set_env("R5_MUTEX_NAMESPACE", space_.c_str());
    }
    void TearDown() override { wintest::set_env("R5_MUTEX_NAMESPACE", nullptr); }

    std::string space_;
};

TEST_F(NamedMutex, NestsForTheOwningThread) {
    auto m = open_named_mutex(lock_name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wait(wait_forever), wait_result::acquired);
    // A thread that already owns the mutex gets it again at once, whatever the time-out; each wait
    // adds one hold that needs its own release.
    EXPECT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_EQ(m->wait(100), wait_result::acquired);
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());  // more releases than waits
}

TEST_F(NamedMutex, ExcludesOtherThreadsUntilReleasedAndTimesOut) {
    auto a = open_named_mutex(lock_name);
    auto b = open_named_mutex(lock_name);  // a second handle of the same mutex
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->wait(wait_forever), wait_result::acquired);
    wait_result zero = wait_result::failed;
    wait_result timed = wait_result::failed;
    bool released = true;
    // Runs on another thread, so it cannot own what a holds. A zero time-out fails at once, 30 ms
    // fails after waiting, and release fails because the thread holds nothing.
    std::thread t([&] {
        zero = b->wait(0);
        timed = b->wait(30);
        released = b->release();  // holds nothing
    });
    // Joined before the checks because the results are written through captured references.
    t.join();
    EXPECT_EQ(zero, wait_result::timeout);
    EXPECT_EQ(timed, wait_result::timeout);
    EXPECT_FALSE(released);
    EXPECT_TRUE(a->release());

    wait_result after = wait_result::failed;
    std::thread u([&] {
        // Once a has released, the other thread gets the mutex without waiting.
        after = b->wait(0);
        // Released before the thread ends so it is not left abandoned.
        b->release();
    });
    u.join();
    EXPECT_EQ(after, wait_result::acquired);
}

TEST_F(NamedMutex, ThreadEndingWhileHoldingLeavesItAbandoned) {
    auto m = open_named_mutex(lock_name);
    ASSERT_NE(m, nullptr);
    wait_result got = wait_result::failed;
    // The thread ends without releasing, so the mutex is abandoned.
    std::thread t([&] { got = m->wait(wait_forever); });
    t.join();
    ASSERT_EQ(got, wait_result::acquired);
    // The next waiter is told the mutex was abandoned but owns it all the same, so exactly one
    // release succeeds.
    EXPECT_EQ(m->wait(wait_forever), wait_result::abandoned);
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());
}

TEST_F(NamedMutex, NamesWithAnyCharactersAreDistinctMutexes) {
    // Backslashes, an embedded NUL (kept by giving the length, 12), 1000 characters and the empty
    // name must each open a mutex this thread can take at once.
    const std::string names[] = {
        lock_name,
        "Global\\r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d|vid_7d3e&pid_0001",
        "Global\\AbC+/=28charsOfBase64Identity====",
        "Global\\back\\slashes",
        std::string("embedded\0nul", 12),
        std::string(1000, 'x'),
        "",
    };
    std::vector<std::unique_ptr<platform::named_mutex>> held;
    for (const std::string &n : names) {
        auto m = open_named_mutex(n);
        ASSERT_NE(m, nullptr) << n;
        ASSERT_EQ(m->wait(0), wait_result::acquired) << n;
        held.push_back(std::move(m));
    }
    std::vector<wait_result> seen;
    wait_result fresh = wait_result::failed;
    std::thread t([&] {
        for (const std::string &n : names)
            seen.push_back(open_named_mutex(n)->wait(0));
        auto f = open_named_mutex("Global\\r5,not-held");
        fresh = f->wait(0);
        // Released so the thread does not leave it abandoned.
        f->release();
    });
    t.join();
    for (wait_result r : seen)
        EXPECT_EQ(r, wait_result::timeout);
    EXPECT_EQ(fresh, wait_result::acquired);
    for (auto &m : held)
        EXPECT_TRUE(m->release());
}

// The mapped form is "Global\r5mx-" followed by exactly 40 lower-case hex digits.
bool is_mapped(const std::string &object) {
    const std::string prefix = "Global\\r5mx-";
    return object.size() == prefix.size() + 40 && object.compare(0, prefix.size(), prefix) == 0 &&
           object.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST(MutexObjectName, PlainNamesStayAndOthersAreMapped) {
    struct row {
        std::string name;
        bool kept;
    };
    // "Global\" is 7 characters, so the third row is 255 characters long and kept, while the
    // fourth is 256 and mapped. A backslash after the prefix, the bare prefix, the empty name and
    // an embedded NUL are all mapped.
    const row rows[] = {
        {lock_name, true},
        {"Local\\r5,anything", true},
        {"Global\\" + std::string(255 - 7, 'a'), true},
        {"Global\\" + std::string(256 - 7, 'a'), false},
        {"Global\\a\\b", false},
        {"Global\\", false},
        {"", false},
        {std::string("nul\0inside", 10), false},
    };
    for (const row &r : rows) {
        const std::string object = mutex_object_name(r.name, nullptr);
        if (r.kept)
            EXPECT_EQ(object, r.name);
        else
            EXPECT_TRUE(is_mapped(object)) << r.name << " -> " << object;
    }
    // Inside a name space every name is mapped, and the space takes part.
    const std::string a = mutex_object_name(lock_name, "one");
    EXPECT_TRUE(is_mapped(a));
    EXPECT_EQ(mutex_object_name(lock_name, "one"), a);
    EXPECT_NE(mutex_object_name(lock_name, "two"), a);
    // An empty name space is still a name space, so it gives a different object than none.
    EXPECT_NE(mutex_object_name(lock_name, ""), mutex_object_name(lock_name, nullptr));
    // The embedded NUL is not a terminator: "a\0b" and "a" map apart.
    EXPECT_NE(mutex_object_name(std::string("a\0b", 3), nullptr), mutex_object_name("a", nullptr));
}

// The command lock's mutex is the kernel object named "Global\" followed by
// the device filter text, and every user may open it: its access list is
// null (not empty, which would let no one in).
TEST(NamedMutexObject, CommandLockHasItsOwnNameAndANullAccessList) {
    // Without a name space the plain name is kept, so the kernel object carries it unchanged.
    wintest::set_env("R5_MUTEX_NAMESPACE", nullptr);
    // A unique name keeps test runs from meeting an object left over from another run.
    const std::string name = "Global\\" + wintest::unique_name("r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d");
    auto m = open_named_mutex(name);
    ASSERT_NE(m, nullptr);
    // Opening by the plain name directly shows that no mapping took place.
    HANDLE h = OpenMutexA(READ_CONTROL | SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(h, nullptr) << "no kernel object named " << name;
    // Preset to a non-null value, so a null afterwards shows GetSecurityInfo wrote it.
    PACL dacl = reinterpret_cast<PACL>(1);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    // SE_DACL_PRESENT together with a null pointer means a null access list; without the flag
    // there would be no access list at all.
    EXPECT_NE(control & SE_DACL_PRESENT, 0);
    EXPECT_EQ(dacl, nullptr);
    // The access list points into sd, which GetSecurityInfo allocated and which LocalFree
    // releases.
    LocalFree(sd);
    CloseHandle(h);
}

// A second process holding the mutex, started with CreateProcess.
class holder_process {
public:
    // go_event empty: the holder keeps the mutex until it is killed.
    holder_process(const std::string &mutex_name, const std::string &go_event) {
        // A manual-reset event, initially unsignalled, that the holder sets once it has the mutex.
        held_name_ = wintest::unique_name("Local\\r5-held");
        held_ = CreateEventA(nullptr, TRUE, FALSE, held_name_.c_str());
        const std::string exe = plugin::module_directory() + "\\r5win_mutex_holder.exe";
        // Each argument is quoted so names with spaces stay whole, and an empty go_event becomes
        // "-".
        std::string cmd = "\"" + exe + "\" \"" + mutex_name + "\" \"" + held_name_ + "\" \"" +
                          (go_event.empty() ? "-" : go_event) + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        // CreateProcessA may modify the command line, so it gets the writable buffer rather than
        // c_str(). The null environment makes the child inherit this process's, R5_MUTEX_NAMESPACE
        // included.
        started_ = CreateProcessA(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                  &pi_) != FALSE;
    }
    ~holder_process() {
        if (started_) {
            // The holder is killed so it never outlives the test, even when the test fails early.
            wintest::kill_process(pi_.hProcess);
            CloseHandle(pi_.hThread);
            CloseHandle(pi_.hProcess);
        }
        CloseHandle(held_);
    }

    // True once the holder holds the mutex; false when it ended first.
    bool wait_held() {
        if (!started_)
            return false;
        HANDLE both[2] = {held_, pi_.hProcess};
        // Either the held event or the holder's exit ends the wait, but only the event (index 0)
        // counts as held; the wait gives up after 60 seconds.
        return WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0;
    }
    HANDLE process() const { return pi_.hProcess; }
    DWORD exit_code() {
        WaitForSingleObject(pi_.hProcess, 60000);
        // Stays 1000 if the exit code cannot be read, outside the holder's own codes 0 to 6.
        DWORD code = 1000;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

private:
    std::string held_name_;
    HANDLE held_ = nullptr;
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
};

TEST_F(NamedMutex, ContendedWithAnotherProcess) {
    auto m = open_named_mutex(lock_name);
    ASSERT_NE(m, nullptr);
    const std::string go_name = wintest::unique_name("Local\\r5-go");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, go_name.c_str());
    ASSERT_NE(go, nullptr);
    holder_process holder(lock_name, go_name);
    ASSERT_TRUE(holder.wait_held()) << "holder ended with " << holder.exit_code();

    // The holder owns the mutex, so this process times out and cannot release it.
    EXPECT_EQ(m->wait(0), wait_result::timeout);
    EXPECT_EQ(m->wait(50), wait_result::timeout);
    EXPECT_FALSE(m->release());  // not ours
    // Lets the holder release both of its holds and exit with 0.
    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(m->wait(60000), wait_result::acquired);  // released in turn, not abandoned
    EXPECT_EQ(holder.exit_code(), 0u);
    EXPECT_TRUE(m->release());
    CloseHandle(go);
}

TEST_F(NamedMutex, OwnerKilledWhileHoldingLeavesItAbandoned) {
    auto m = open_named_mutex(lock_name);
    ASSERT_NE(m, nullptr);
    holder_process holder(lock_name, "");
    ASSERT_TRUE(holder.wait_held()) << "holder ended with " << holder.exit_code();
    EXPECT_EQ(m->wait(0), wait_result::timeout);

    // Killed while holding the mutex twice.
    wintest::kill_process(holder.process());
    EXPECT_EQ(m->wait(60000), wait_result::abandoned);
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());                    // one hold, whatever the dead owner had
    EXPECT_EQ(m->wait(0), wait_result::acquired);  // an ordinary mutex again
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, NameSpacesKeepProcessesApart) {
    auto m = open_named_mutex(lock_name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->wait(0), wait_result::acquired);
    // The holder runs in another name space: the same name is another mutex.
    wintest::set_env("R5_MUTEX_NAMESPACE", (space_ + "-other").c_str());
    holder_process holder(lock_name, "");
    wintest::set_env("R5_MUTEX_NAMESPACE", space_.c_str());
    // The holder takes the same name while this process holds it, which shows the two spaces give
    // different mutexes.
    EXPECT_TRUE(holder.wait_held()) << "holder ended with " << holder.exit_code();
    EXPECT_TRUE(m->release());
}

}  // namespace
}  // namespace r5::test
