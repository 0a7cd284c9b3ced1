// The descriptor owner: closes once, moves ownership, hands it over.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace r5::platform {
namespace {

// fcntl fails with EBADF only for a descriptor that is not open; any other result counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int new_fd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// After both moves the descriptor stays open. It is closed once when c leaves scope, and the
// moved-from a and b close nothing.
TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
    int raw = new_fd();
    {
        unique_fd a(raw);
        EXPECT_TRUE(a.valid());
        unique_fd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        unique_fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetReleaseAndNegativeValues) {
    const int first = new_fd();
    const int second = new_fd();
    unique_fd f(first);
    f.reset(second);
    // reset closes the descriptor it held before taking the new one.
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    // release hands the descriptor back without closing it and leaves the owner empty, so the
    // later reset() closes nothing.
    EXPECT_EQ(f.release(), second);
    EXPECT_FALSE(f);
    f.reset();
    EXPECT_TRUE(is_open(second));  // given away: not closed
    close(second);
    unique_fd none(-5);
    // A negative value is stored as -1, the empty state.
    EXPECT_EQ(none.get(), -1);
    unique_fd assigned(new_fd());
    const int held = assigned.get();
    // Assigning an empty owner closes the descriptor that was held.
    assigned = unique_fd();
    EXPECT_FALSE(is_open(held));
}

}  // namespace
}  // namespace r5::platform
