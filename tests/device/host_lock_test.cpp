// The plugin host's per-device lock: unlock keeps the mutex open, and a new
// identity gets a mutex of its own name on the next lock.
#include <thread>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "device/device_winhid_hs.h"
#include "platform/named_mutex.h"

namespace r5 {
namespace {

// Opens the named mutex on a fresh thread and tries it with no wait, releasing it if it was taken.
// The lock is recursive for its owning thread, so only another thread shows whether the device
// holds it. The result stays failed when the mutex cannot be opened.
platform::wait_result try_from_other_thread(const std::string &name) {
    platform::wait_result r = platform::wait_result::failed;
    std::thread t([&] {
        auto m = platform::open_named_mutex(name);
        if (!m)
            return;
        r = m->wait(0);
        if (r == platform::wait_result::acquired || r == platform::wait_result::abandoned)
            m->release();
    });
    t.join();
    return r;
}

class HostLockTest : public test::bus_fixture {};

// Exposes the locker for inspection.
class inspectable : public device_winhid_hs {
public:
    using device_winhid_hs::device_winhid_hs;
    // Gives the tests read access to the lock_ member of device_winhid_hs.
    const device_mutex_locker &locker() const { return lock_; }
};

TEST_F(HostLockTest, UnlockKeepsTheMutexOpen) {
    inspectable dev("hid#host-lock");
    // The mutex is named by prefixing the device id with Global\.
    std::string name = std::string("Global\\") + dev.get_id();
    ASSERT_EQ(dev.lock(0), 0);
    EXPECT_EQ(dev.locker().opened_name(), name);
    EXPECT_EQ(try_from_other_thread(name), platform::wait_result::timeout);
    EXPECT_EQ(dev.unlock(), 0);
    // Unlocking drops the hold count to zero but keeps the handle of the same name.
    EXPECT_EQ(dev.locker().opened_name(), name);  // still open
    EXPECT_EQ(dev.locker().holds(), 0);
    EXPECT_EQ(try_from_other_thread(name), platform::wait_result::acquired);
}

TEST_F(HostLockTest, NewIdentityOpensANewMutex) {
    inspectable dev("hid#host-lock2");
    std::string first = std::string("Global\\") + dev.get_id();
    ASSERT_EQ(dev.lock(0), 0);
    EXPECT_EQ(dev.unlock(), 0);
    // A new id makes the next lock open a mutex under the new name, and after the unlock above the
    // first mutex is left free.
    dev.set_id("R5VT0007");
    ASSERT_EQ(dev.lock(0), 0);
    EXPECT_EQ(dev.locker().opened_name(), "Global\\R5VT0007");
    EXPECT_EQ(try_from_other_thread("Global\\R5VT0007"), platform::wait_result::timeout);
    EXPECT_EQ(try_from_other_thread(first), platform::wait_result::acquired);
    EXPECT_EQ(dev.unlock(), 0);
}

TEST_F(HostLockTest, SameIdentityReusesTheOpenMutex) {
    inspectable dev("hid#host-lock3");
    ASSERT_EQ(dev.lock(0), 0);
    // A second lock on the same thread raises the hold count to 2, so it takes two unlocks to
    // reach 0.
    ASSERT_EQ(dev.lock(0), 0);  // recursive for this thread
    EXPECT_EQ(dev.locker().holds(), 2);
    dev.unlock();
    dev.unlock();
    EXPECT_EQ(dev.locker().holds(), 0);
}

}  // namespace
}  // namespace r5
