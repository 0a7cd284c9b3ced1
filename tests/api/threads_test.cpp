// Several threads of one process: listing while others use their handles.
#include <atomic>
#include <thread>

#include "token_fixture.h"

using namespace r5::apitest;

using ApiThreads = token_test;

// Two tokens are open while a lister keeps relisting and reading the second UID. Each worker
// writes and reads back 300 bytes 25 times through its own handle, and every failed call, wrong
// count or mismatch is counted.
TEST_F(ApiThreads, ListingWhileOthersWork) {
    add_token("R5VT0002");
    void *a = open();
    void *b = open(default_user_pin, pin_user, "R5VT0002");
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};

    std::thread lister([&] {
        while (!stop) {
            uint32_t count = 0;
            if (QuibexFindDevice(&count) != st_ok || count != 2)
                ++failures;
            char uid[64];
            if (QuibexGetUID(2, uid) != st_ok)
                ++failures;
        }
    });
    auto worker = [&](void *h, uint8_t fill) {
        bytes data(300, fill), back(300);
        for (int i = 0; i < 25; ++i) {
            uint32_t len = 300;
            if (QuibexWriteUserStorage(h, 0, data.data(), 300) != st_ok ||
                QuibexReadUserStorage(h, 0, back.data(), &len) != st_ok || back != data)
                ++failures;
        }
    };
    std::thread wa(worker, a, 0xA5);
    std::thread wb(worker, b, 0x5B);
    wa.join();
    wb.join();
    // The lister is stopped only after both workers have ended, so it overlaps all of their work.
    stop = true;
    lister.join();
    EXPECT_EQ(failures.load(), 0);
}
