// The named mutex across threads and real processes.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/mutex_segment.h"
#include "platform/named_mutex.h"

namespace r5::test {
namespace {

using platform::open_named_mutex;
using platform::wait_forever;
using platform::wait_result;

// Each test works in a namespace of its own and removes its names after.
class NamedMutex : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        space_ = std::string("r5-test-") + info->name() + "-" + std::to_string(getpid());
        setenv("R5_MUTEX_NAMESPACE", space_.c_str(), 1);
    }
    void TearDown() override {
        for (const std::string &n : names_)
            platform::remove_named_mutex(n);
        unsetenv("R5_MUTEX_NAMESPACE");
    }
    std::unique_ptr<platform::named_mutex> open(const std::string &name) {
        names_.push_back(name);
        return open_named_mutex(name);
    }

    std::string space_;
    std::vector<std::string> names_;
};

// Runs body in a child process and returns its exit status (or -signal).
template <typename F> pid_t spawn(F body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1000;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -999;
}

const char lock_name[] = "Global\\r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d";

TEST_F(NamedMutex, RecursiveForTheOwningThread) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wait(wait_forever), wait_result::acquired);
    EXPECT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_EQ(m->wait(100), wait_result::acquired);
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());  // more releases than waits
}

TEST_F(NamedMutex, TwoHandlesOfOneNameAreOneMutex) {
    auto a = open(lock_name);
    auto b = open(lock_name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->wait(wait_forever), wait_result::acquired);
    EXPECT_EQ(b->wait(0), wait_result::acquired);  // same owner, nested
    EXPECT_TRUE(b->release());

    wait_result other = wait_result::failed;
    std::thread t([&] { other = b->wait(0); });
    t.join();
    EXPECT_EQ(other, wait_result::timeout);
    EXPECT_TRUE(a->release());
}

TEST_F(NamedMutex, ExcludesOtherThreadsAndTimesOut) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->wait(wait_forever), wait_result::acquired);
    wait_result zero = wait_result::failed;
    wait_result timed = wait_result::failed;
    bool released = true;
    std::thread t([&] {
        zero = m->wait(0);
        timed = m->wait(30);
        released = m->release();  // holds nothing
    });
    t.join();
    EXPECT_EQ(zero, wait_result::timeout);
    EXPECT_EQ(timed, wait_result::timeout);
    EXPECT_FALSE(released);
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, ReleaseWithoutHoldingFails) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->release());
}

TEST_F(NamedMutex, ExcludesOtherProcesses) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->wait(wait_forever), wait_result::acquired);

    int go[2];
    int seen[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(seen), 0);
    const pid_t child = spawn([&] {
        auto c = open_named_mutex(lock_name);
        if (!c)
            return 10;
        if (c->wait(0) != wait_result::timeout)
            return 11;
        if (c->wait(50) != wait_result::timeout)
            return 12;
        if (c->release())
            return 13;  // a non-owner's release must fail
        if (write(seen[1], "s", 1) != 1)
            return 14;
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1)
            return 15;
        if (c->wait(wait_forever) != wait_result::acquired)
            return 16;
        return c->release() ? 0 : 17;
    });
    close(go[0]);
    close(seen[1]);
    // Released only once the child has found it held; the child then gets it.
    char byte = 0;
    EXPECT_EQ(read(seen[0], &byte, 1), 1);
    close(seen[0]);
    EXPECT_TRUE(m->release());
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(m->wait(0), wait_result::acquired);  // free again
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, OwnerKilledWhileHoldingLeavesItAbandoned) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t child = spawn([&] {
        auto c = open_named_mutex(lock_name);
        if (!c || c->wait(wait_forever) != wait_result::acquired || c->wait(0) != wait_result::acquired)
            return 1;
        if (write(held[1], "h", 1) != 1)
            return 2;
        pause();
        return 3;
    });
    close(held[1]);
    char byte;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    close(held[0]);
    EXPECT_EQ(m->wait(0), wait_result::timeout);
    kill(child, SIGKILL);
    EXPECT_EQ(exit_code(child), -SIGKILL);

    EXPECT_EQ(m->wait(5000), wait_result::abandoned);
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());                    // one hold only, whatever the dead owner had
    EXPECT_EQ(m->wait(0), wait_result::acquired);  // an ordinary mutex again
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, ThreadEndingWhileHoldingLeavesItAbandoned) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    wait_result got = wait_result::failed;
    std::thread t([&] { got = m->wait(wait_forever); });
    t.join();
    ASSERT_EQ(got, wait_result::acquired);
    EXPECT_EQ(m->wait(wait_forever), wait_result::abandoned);
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, ProcessesRacingToCreateShareOneMutex) {
    // A counter in memory shared with the children, bumped without atomics
    // under the mutex: lost updates would show a missing exclusion or a
    // mutex initialised twice.
    auto *counter = static_cast<volatile long *>(
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counter, MAP_FAILED);
    *counter = 0;
    const std::string name = "Global\\race," + std::to_string(getpid());
    names_.push_back(name);
    const int children = 4;
    const int rounds = 500;
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        pids.push_back(spawn([&] {
            auto c = open_named_mutex(name);
            if (!c)
                return 1;
            for (int r = 0; r < rounds; ++r) {
                if (c->wait(wait_forever) != wait_result::acquired)
                    return 2;
                const long v = *counter;
                sched_yield();
                *counter = v + 1;
                if (!c->release())
                    return 3;
            }
            return 0;
        }));
    }
    for (pid_t p : pids)
        EXPECT_EQ(exit_code(p), 0);
    EXPECT_EQ(*counter, children * rounds);
    munmap(const_cast<long *>(counter), sizeof(long));
}

TEST_F(NamedMutex, NamesWithAnyCharactersAreDistinctMutexes) {
    const std::string names[] = {
        lock_name,
        "Global\\r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d|vid_7d3e&pid_0001",
        "Global\\AbC+/=28charsOfBase64Identity====",
        "/slashes/../and dots",
        std::string("embedded\0nul", 12),
        std::string(1000, 'x'),
        "",
    };
    std::vector<std::unique_ptr<platform::named_mutex>> held;
    for (const std::string &n : names) {
        auto m = open(n);
        ASSERT_NE(m, nullptr) << n;
        ASSERT_EQ(m->wait(0), wait_result::acquired) << n;
        held.push_back(std::move(m));
    }
    // Each is held by this thread; another thread finds every one taken, and
    // a name not used above free.
    std::vector<wait_result> seen;
    wait_result fresh = wait_result::failed;
    std::thread t([&] {
        for (const std::string &n : names)
            seen.push_back(open_named_mutex(n)->wait(0));
        auto f = open_named_mutex("Global\\r5,not-held");
        fresh = f->wait(0);
        f->release();
    });
    t.join();
    names_.push_back("Global\\r5,not-held");
    for (wait_result r : seen)
        EXPECT_EQ(r, wait_result::timeout);
    EXPECT_EQ(fresh, wait_result::acquired);
    for (auto &m : held)
        EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, SegmentNamesAreShortSafeAndNamespaced) {
    const std::string a = platform::mutex_segment_name(lock_name);
    EXPECT_EQ(a.size(), 6u + 40u);
    EXPECT_EQ(a.compare(0, 6, "/r5mx-"), 0);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_EQ(platform::mutex_segment_name(lock_name), a);
    EXPECT_NE(platform::mutex_segment_name(std::string(lock_name) + "x"), a);

    setenv("R5_MUTEX_NAMESPACE", "another", 1);
    EXPECT_NE(platform::mutex_segment_name(lock_name), a);
}

TEST_F(NamedMutex, UsableByEveryUserWhateverTheUmask) {
    const mode_t old = umask(077);
    auto m = open("Global\\mode-check");
    umask(old);
    ASSERT_NE(m, nullptr);
    const std::string seg = platform::mutex_segment_name("Global\\mode-check");
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + seg).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(NamedMutex, SharedWithProcessesOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    // Neither name is opened in this process before the children run, so
    // each child opens the shared objects itself instead of inheriting a
    // mapping.
    const std::string shared = "Global\\cross-user";
    const std::string made = "Global\\made-by-nobody";
    names_.push_back(shared);
    names_.push_back(made);
    // Every pipe end is closed where it is not used, so that a child that
    // fails ends the test's reads instead of leaving them waiting.
    int held[2];
    int go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t holder = spawn([&] {  // root: creates the mutex and holds it
        close(held[0]);
        close(go[1]);
        auto h = open_named_mutex(shared);
        if (!h || h->wait(0) != wait_result::acquired)
            return 30;
        if (write(held[1], "h", 1) != 1)
            return 31;
        char byte;
        if (read(go[0], &byte, 1) != 1)
            return 32;
        return h->release() ? 0 : 33;
    });
    close(held[1]);
    close(go[0]);
    char byte = 0;
    EXPECT_EQ(read(held[0], &byte, 1), 1);
    close(held[0]);

    int seen[2];
    ASSERT_EQ(pipe(seen), 0);
    const pid_t other = spawn([&] {  // another user
        close(seen[0]);
        close(go[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 20;
        auto c = open_named_mutex(shared);
        if (!c)
            return 21;
        if (c->wait(0) != wait_result::timeout)
            return 22;
        if (write(seen[1], "s", 1) != 1)
            return 23;
        if (c->wait(wait_forever) != wait_result::acquired)
            return 24;
        auto own = open_named_mutex(made);
        if (!own || own->wait(0) != wait_result::acquired || !own->release())
            return 25;
        return c->release() ? 0 : 26;
    });
    close(seen[1]);
    EXPECT_EQ(read(seen[0], &byte, 1), 1);
    close(seen[0]);
    EXPECT_EQ(write(go[1], "g", 1), 1);  // the holder lets go; the other user gets it
    close(go[1]);
    EXPECT_EQ(exit_code(holder), 0);
    EXPECT_EQ(exit_code(other), 0);

    // A name first made by the other user is usable here too.
    auto m = open_named_mutex(made);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, SegmentLeftHalfMadeIsInitialisedByTheNextOpener) {
    // A creator that died before initialising leaves an object of size 0,
    // or one of full size with no magic word.
    for (off_t size : {off_t(0), off_t(4096)}) {
        const std::string name = "Global\\half-made-" + std::to_string(size);
        names_.push_back(name);
        const int fd = shm_open(platform::mutex_segment_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);

        auto m = open_named_mutex(name);
        ASSERT_NE(m, nullptr) << size;
        EXPECT_EQ(m->wait(0), wait_result::acquired);
        EXPECT_TRUE(m->release());
    }
}

TEST_F(NamedMutex, StuckInitialiserMakesTheOpenFailNotHang) {
    const std::string name = "Global\\stuck-initialiser";
    names_.push_back(name);
    const int fd = shm_open(platform::mutex_segment_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // as a creator stopped half-way would
    EXPECT_EQ(open_named_mutex(name), nullptr);
    close(fd);  // the lock goes with it
    auto m = open_named_mutex(name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_TRUE(m->release());
}

TEST_F(NamedMutex, RemovedNameStartsAFreshMutex) {
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->wait(0), wait_result::acquired);
    EXPECT_TRUE(platform::remove_named_mutex(lock_name));
    EXPECT_FALSE(platform::remove_named_mutex(lock_name));

    wait_result fresh = wait_result::failed;
    std::thread t([&] {
        auto n = open_named_mutex(lock_name);
        fresh = n->wait(0);
        n->release();
    });
    t.join();
    EXPECT_EQ(fresh, wait_result::acquired);
    EXPECT_TRUE(m->release());  // the old handle still works
}

TEST_F(NamedMutex, UnrecoverableMutexFailsInsteadOfWaiting) {
    // A mutex left unrecoverable (its dead owner's successor released it
    // without repairing it) can never be taken again: the wait must fail at
    // once, every time.
    auto m = open(lock_name);
    ASSERT_NE(m, nullptr);
    pthread_mutex_t *raw = platform::map_mutex_segment(platform::mutex_segment_name(lock_name));
    ASSERT_NE(raw, nullptr);
    std::thread owner([&] { EXPECT_EQ(pthread_mutex_lock(raw), 0); });
    owner.join();
    std::thread careless([&] {
        EXPECT_EQ(pthread_mutex_lock(raw), EOWNERDEAD);
        EXPECT_EQ(pthread_mutex_unlock(raw), 0);
    });
    careless.join();

    EXPECT_EQ(m->wait(wait_forever), wait_result::failed);
    EXPECT_EQ(m->wait(100), wait_result::failed);
    EXPECT_EQ(m->wait(0), wait_result::failed);
    EXPECT_FALSE(m->release());
}

}  // namespace
}  // namespace r5::test
