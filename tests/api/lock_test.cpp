// Several real processes using the same token at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

pid_t spawn_worker(int rounds) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string r = std::to_string(rounds);
        execl(API_LOCK_WORKER, API_LOCK_WORKER, default_serial, default_user_pin, r.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

pid_t spawn_mix_worker(int rounds, int index) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string r = std::to_string(rounds), i = std::to_string(index);
        execl(API_MIX_WORKER, API_MIX_WORKER, default_serial, default_user_pin, r.c_str(), i.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for the worker; a worker that hangs for minutes is killed and
// reported as such (-1).
int wait_worker(pid_t pid) {
    for (int i = 0; i < 120 * 20; ++i) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

using ApiProcessLock = token_test;

TEST_F(ApiProcessLock, ConcurrentOpensNeverLoseAPinTry) {
    std::vector<pid_t> workers;
    for (int i = 0; i < 4; ++i)
        workers.push_back(spawn_worker(15));
    for (pid_t pid : workers)
        EXPECT_EQ(wait_worker(pid), 0);
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

// Processes that hash, encipher and write storage on one token at the same
// time: each export holds the token from its first command to its last, so
// no other process's command lands inside a digest, a cipher message or a
// write, and every result is right (each worker checks its own).
TEST_F(ApiProcessLock, ProcessesAtOnceAllGetRightResults) {
    for (int processes : {2, 4}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        std::vector<pid_t> workers;
        for (int i = 0; i < processes; ++i)
            workers.push_back(spawn_mix_worker(6, i));
        for (pid_t pid : workers)
            EXPECT_EQ(wait_worker(pid), 0);
    }
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

TEST_F(ApiProcessLock, KilledProcessDoesNotStopTheOthers) {
    pid_t victim = spawn_worker(100000);
    // Let it get well into its loop, then kill it wherever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(victim, SIGKILL);
    int status = 0;
    waitpid(victim, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<pid_t> workers;
    for (int i = 0; i < 3; ++i)
        workers.push_back(spawn_worker(5));
    for (pid_t pid : workers)
        EXPECT_EQ(wait_worker(pid), 0);
    // This process can still use the token too.
    void *h = open();
    uint8_t buf[8];
    EXPECT_EQ(QuibexGenRandom(h, 8, buf), st_ok);
    EXPECT_EQ(tries()[0], 6);
}
