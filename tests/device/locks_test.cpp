// The command lock (mk_auto_mutex), mutex_state and the per-device locker,
// checked against the platform mutex from other threads.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "device/device_locker.h"
#include "device/device_manager.h"
#include "device/device_winhid_hs.h"
#include "platform/named_mutex.h"

namespace r5 {
namespace {

using platform::wait_result;

// Tries the named mutex from another thread without waiting.
wait_result try_from_other_thread(const std::string &name) {
    // Starts as failed so that, when the open below returns null and the thread returns early, the
    // caller sees failed; the join before returning makes the thread's write visible.
    wait_result r = wait_result::failed;
    std::thread t([&] {
        // Opened on a fresh thread, so a hold by the test thread counts as someone else's and
        // shows up as timeout rather than a nested hold.
        std::unique_ptr<platform::named_mutex> m = platform::open_named_mutex(name);
        if (!m)
            return;
        r = m->wait(0);
        // Only an acquired or abandoned wait holds the mutex, so only those are released, leaving
        // the mutex as the probe found it.
        if (r == wait_result::acquired || r == wait_result::abandoned)
            m->release();
    });
    t.join();
    return r;
}

// The prefix is added only when the text does not already start with it; a prefix in the middle
// does not count. Null and empty both give the bare prefix. The 300-character case is cut to 7 +
// 249 = 256 characters in all.
TEST(CommandLockName, PrefixRule) {
    EXPECT_EQ(mk_auto_mutex::command_lock_name(device_filter_default),
              std::string("Global\\") + "r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d");
    EXPECT_EQ(mk_auto_mutex::command_lock_name("Global\\r5,a,b"), "Global\\r5,a,b");
    EXPECT_EQ(mk_auto_mutex::command_lock_name("r5,Global\\x,b"), "r5,Global\\x,b");
    EXPECT_EQ(mk_auto_mutex::command_lock_name(""), "Global\\");
    EXPECT_EQ(mk_auto_mutex::command_lock_name(nullptr), "Global\\");
    std::string longer(300, 'f');
    EXPECT_EQ(mk_auto_mutex::command_lock_name(longer.c_str()), "Global\\" + std::string(249, 'f'));
}

class LockTest : public test::bus_fixture {};

TEST_F(LockTest, CommandGuardHoldsTheMutexNamedAfterTheFilter) {
    std::string name = mk_auto_mutex::command_lock_name(device_filter_text());
    // Under the bus fixture the filter text is the default one, so the lock name is the prefix
    // plus that text.
    ASSERT_EQ(name, std::string("Global\\") + device_filter_default);
    {
        mk_auto_mutex guard;
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(try_from_other_thread(name), wait_result::timeout);
    }
    // Leaving the scope released the guard's hold, so a probe from another thread now gets the
    // mutex.
    EXPECT_EQ(try_from_other_thread(name), wait_result::acquired);
}

TEST_F(LockTest, TwoGuardsInOneThreadNest) {
    std::string name = mk_auto_mutex::command_lock_name(device_filter_text());
    {
        mk_auto_mutex outer;
        ASSERT_TRUE(outer.held());
        {
            mk_auto_mutex inner;  // must not block: the thread owns it
            EXPECT_TRUE(inner.held());
        }
        // The inner guard gave back its own hold only.
        EXPECT_EQ(try_from_other_thread(name), wait_result::timeout);
    }
    EXPECT_EQ(try_from_other_thread(name), wait_result::acquired);
}

// The guard's state is its own: a guard made under one mutex namespace
// leaves the next namespace's lock alone, and a guard in the next one
// takes that namespace's lock.
TEST_F(LockTest, EachGuardOpensTheLockOfItsOwnNamespace) {
    // Computed while the fixture's namespace is still set.
    std::string name = mk_auto_mutex::command_lock_name(device_filter_text());
    { mk_auto_mutex first; }
    test::temp_dir other("r5ns");
    ::setenv("R5_MUTEX_NAMESPACE", other.path().c_str(), 1);
    // Taken after the namespace switch, so it must not depend on anything the first guard left
    // behind.
    mk_auto_mutex guard;
    ASSERT_TRUE(guard.held());
    // The probe opens the name under the namespace now in the environment, so a timeout shows the
    // guard holds that namespace's lock.
    EXPECT_EQ(try_from_other_thread(name), wait_result::timeout);
}

// A named mutex whose every wait fails.
class failing_wait final : public platform::named_mutex {
public:
    explicit failing_wait(wait_result r) : result_(r) {}
    wait_result wait(uint32_t) override { return result_; }
    bool release() override {
        ++releases;
        return false;
    }
    // Shared by every instance, which is why each table row resets it before use.
    static inline std::atomic<int> releases{0};

private:
    wait_result result_;
};

struct opener_scope {
    // The destructor puts back the default opener with nullptr, so a failing row cannot leak its
    // opener into later guards or tests.
    explicit opener_scope(mk_auto_mutex::opener_fn fn) { mk_auto_mutex::set_opener(fn); }
    ~opener_scope() { mk_auto_mutex::set_opener(nullptr); }
};

TEST_F(LockTest, GuardThatCannotMakeOrTakeTheLockHoldsNothing) {
    struct row {
        const char *what;
        mk_auto_mutex::opener_fn opener;
    };
    // A null mutex, a failed wait and a timed-out wait must each leave the guard holding nothing
    // and must not call release.
    const row rows[] = {
        {"creation fails", [](const std::string &) { return std::unique_ptr<platform::named_mutex>(); }},
        {"wait fails",
         [](const std::string &) -> std::unique_ptr<platform::named_mutex> {
             return std::make_unique<failing_wait>(wait_result::failed);
         }},
        {"wait times out",
         [](const std::string &) -> std::unique_ptr<platform::named_mutex> {
             return std::make_unique<failing_wait>(wait_result::timeout);
         }},
    };
    for (const row &r : rows) {
        failing_wait::releases = 0;
        {
            opener_scope scope(r.opener);
            mk_auto_mutex guard;
            EXPECT_FALSE(guard.held()) << r.what;
        }
        EXPECT_EQ(failing_wait::releases.load(), 0) << r.what << ": released what it never held";
    }
    // With the opener reset, the default path takes the real lock again.
    mk_auto_mutex restored;
    EXPECT_TRUE(restored.held());
}

TEST_F(LockTest, GuardInAnotherThreadWaitsForTheHolder) {
    std::atomic<bool> second_in{false};
    std::thread t;
    {
        mk_auto_mutex guard;
        t = std::thread([&] {
            mk_auto_mutex other;
            second_in = true;
        });
        // The other thread cannot get past its guard while this one holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The 50 ms sleep gives the other thread time to reach its guard; it must still be blocked
        // there.
        EXPECT_FALSE(second_in.load());
    }
    t.join();
    // The join only returns once the other thread got past its guard after this one was released.
    EXPECT_TRUE(second_in.load());
}

TEST_F(LockTest, MutexStateWithoutHandleFailsAtOnce) {
    mutex_state s;
    EXPECT_EQ(s.wait(platform::wait_forever), -1);  // no handle: fails, never waits
    s.release();
    // A release with nothing held leaves the count at zero.
    EXPECT_EQ(s.holds.load(), 0);
}

TEST_F(LockTest, MutexStateCountsHoldsAndTimesOut) {
    mutex_state mine;
    ASSERT_EQ(mine.create("Global\\state-test"), 0);
    EXPECT_TRUE(mine.created);
    // A second create returns 0 and keeps the first mutex, which is why later probes use the first
    // name.
    EXPECT_EQ(mine.create("Global\\another"), 0);  // already created: unchanged
    EXPECT_EQ(mine.wait(0), 1);
    // Waits by the owning thread nest, each adding one to the count: 1, then 2.
    EXPECT_EQ(mine.wait(0), 2);

    int32_t other_result = 0;
    std::thread t([&] {
        mutex_state other;
        if (other.create("Global\\state-test") == 0)
            other_result = other.wait(20);
    });
    t.join();
    EXPECT_EQ(other_result, -1);

    mine.release();
    mine.release();
    EXPECT_EQ(mine.holds.load(), 0);
    // The count does not go below zero.
    mine.release();  // nothing held: no change
    EXPECT_EQ(mine.holds.load(), 0);
    EXPECT_EQ(try_from_other_thread("Global\\state-test"), wait_result::acquired);
}

TEST_F(LockTest, ReleaseByANonOwnerKeepsTheCount) {
    mutex_state shared;
    ASSERT_EQ(shared.create("Global\\owner-test"), 0);
    // The owner thread exits still holding one count.
    std::thread owner([&] { EXPECT_EQ(shared.wait(0), 1); });
    owner.join();
    shared.release();  // this thread does not own it
    // Release from a thread that does not own the mutex leaves the count unchanged.
    EXPECT_EQ(shared.holds.load(), 1);
}

TEST_F(LockTest, LockerRefusesNamesOver56Characters) {
    device_mutex_locker locker;
    std::string at_limit(locker_name_max, 'n');
    std::string over(locker_name_max + 1, 'n');
    // 57 characters is one over the limit of 56.
    EXPECT_NE(locker.open(over.c_str(), 0), 0);
    EXPECT_TRUE(locker.opened_name().empty());
    // After a refused open, wait still returns 0 but the hold count stays 0.
    EXPECT_EQ(locker.wait(0), 0);
    EXPECT_EQ(locker.holds(), 0);
    EXPECT_NE(locker.open(nullptr, 0), 0);
    EXPECT_EQ(locker.open(at_limit.c_str(), 0), 0);
    // The stored name carries the prefix, 7 + 56 = 63 characters.
    EXPECT_EQ(locker.opened_name(), "Global\\" + at_limit);
    EXPECT_EQ(locker.wait(0), 0);
    EXPECT_EQ(locker.holds(), 1);
    // Close gives up the hold as well as the handle, so the other thread can take the mutex
    // afterwards.
    EXPECT_EQ(locker.close(), 0);
    EXPECT_EQ(locker.holds(), 0);
    EXPECT_EQ(try_from_other_thread("Global\\" + at_limit), wait_result::acquired);
}

TEST_F(LockTest, BaseLockerFailsEveryOperation) {
    device_locker base;
    // The base class returns 1 from all four operations.
    EXPECT_EQ(base.open("x", 0), 1);
    EXPECT_EQ(base.wait(0), 1);
    EXPECT_EQ(base.release(), 1);
    EXPECT_EQ(base.close(), 1);
}

TEST_F(LockTest, DeviceLockIsNamedAfterTheIdentityAndUnlockGivesItUp) {
    device_winhid_hs dev("hid#vid_7d3e&pid_4e9d#lock");
    // The device lock is named with the prefix and the device identity.
    std::string name = std::string("Global\\") + dev.get_id();
    EXPECT_EQ(dev.lock(platform::wait_forever), 0);
    EXPECT_EQ(try_from_other_thread(name), wait_result::timeout);
    EXPECT_EQ(dev.unlock(), 0);
    EXPECT_EQ(try_from_other_thread(name), wait_result::acquired);

    // A serial-number identity names a new mutex on the next lock.
    dev.set_id("R5VT0042");
    // After set_id, lock takes the mutex named after the new identity, not the old one.
    EXPECT_EQ(dev.lock(0), 0);
    EXPECT_EQ(try_from_other_thread("Global\\R5VT0042"), wait_result::timeout);
    EXPECT_EQ(dev.unlock(), 0);
    EXPECT_EQ(try_from_other_thread("Global\\R5VT0042"), wait_result::acquired);
}

TEST_F(LockTest, DeviceLockWithOverlongIdentityFails) {
    device_winhid_hs dev("hid#x");
    dev.set_id(std::string(57, 'i').c_str());
    // 57 characters exceeds the locker limit, so lock fails with 1, while unlock with nothing held
    // still returns 0.
    EXPECT_EQ(dev.lock(0), 1);
    EXPECT_EQ(dev.unlock(), 0);
}

TEST_F(LockTest, DestroyingADeviceReleasesItsLock) {
    std::string name;
    {
        device_winhid_hs dev("hid#destroy");
        name = std::string("Global\\") + dev.get_id();
        ASSERT_EQ(dev.lock(0), 0);
        EXPECT_EQ(try_from_other_thread(name), wait_result::timeout);
    }
    // The destructor released the hold still taken at scope end.
    EXPECT_EQ(try_from_other_thread(name), wait_result::acquired);
}

}  // namespace
}  // namespace r5
