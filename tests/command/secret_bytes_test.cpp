// secret_bytes and secret_array leave no secret behind: every block they
// give back, and every array they end, holds only zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "command/pin_protect.h"
#include "command/secret_bytes.h"

namespace r5 {
namespace {

// What the watching allocator saw given back: per block, whether it was all
// zeros.
struct release_log {
    std::vector<bool> zeroed;
};
release_log *watched = nullptr;

// An allocator that looks at each block before freeing it.
template <class T> struct watching_allocator {
    using value_type = T;
    watching_allocator() = default;
    template <class U> watching_allocator(const watching_allocator<U> &) noexcept {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept {
        const auto *bytes = reinterpret_cast<const unsigned char *>(p);
        if (watched != nullptr)
            watched->zeroed.push_back(
                std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char c) { return c == 0; }));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const watching_allocator<U> &) const noexcept { return true; }
    template <class U> bool operator!=(const watching_allocator<U> &) const noexcept { return false; }
};

using watched_secret = std::vector<uint8_t, wiping_allocator<uint8_t, watching_allocator<uint8_t>>>;
using watched_plain = std::vector<uint8_t, watching_allocator<uint8_t>>;

template <class V> void fill(V &v, size_t n) { v.assign(n, 0xA5); }

TEST(SecretBytes, EveryBlockGivenBackIsWiped) {
    struct row {
        const char *what;
        std::function<void()> run;
        size_t releases;
    };
    const row rows[] = {
        {"destruction",
         [] {
             watched_secret v;
             fill(v, 40);
         },
         1},
        {"growth moves the bytes to a larger block, then destruction",
         [] {
             watched_secret v;
             fill(v, 16);
             v.reserve(v.capacity() * 4);
         },
         2},
        {"clear_secret",
         [] {
             watched_secret v;
             fill(v, 64);
             clear_secret(v);
         },
         1},
        {"assignment over a secret",
         [] {
             watched_secret a, b;
             fill(a, 32);
             b = watched_secret(8, 0);
             a = std::move(b);  // a's old block goes back
         },
         2},
        {"moved-from keeps no block",
         [] {
             watched_secret a;
             fill(a, 24);
             watched_secret b = std::move(a);
             EXPECT_EQ(0u, a.capacity());  // nothing left behind in a
         },
         1},
    };
    for (const row &r : rows) {
        release_log seen;
        watched = &seen;
        r.run();
        watched = nullptr;
        EXPECT_EQ(r.releases, seen.zeroed.size()) << r.what;
        for (bool z : seen.zeroed)
            EXPECT_TRUE(z) << r.what << ": a block went back with its bytes";
    }
}

// The same allocator without the wipe sees the bytes: the check above
// would notice a missing wipe.
TEST(SecretBytes, WithoutTheWipeTheBytesStay) {
    release_log seen;
    watched = &seen;
    {
        watched_plain v;
        fill(v, 40);
    }
    watched = nullptr;
    ASSERT_EQ(1u, seen.zeroed.size());
    EXPECT_FALSE(seen.zeroed[0]);
}

// Fixed buffers are wiped by their destructors: build one in storage of
// our own, end it and look at the storage.
template <class T, class Fill> bool storage_zero_after_end(Fill fill_it) {
    alignas(T) unsigned char storage[sizeof(T)];
    T *obj = new (storage) T();
    fill_it(*obj);
    obj->~T();
    return std::all_of(storage, storage + sizeof(T), [](unsigned char c) { return c == 0; });
}

TEST(SecretBytes, FixedBuffersAreWipedWhenTheyEnd) {
    EXPECT_TRUE(storage_zero_after_end<secret_array<24>>(
        [](secret_array<24> &a) { std::fill(a.bytes, a.bytes + a.size(), 0x5A); }));
    bool pin_wiped = true;
    {
        alignas(pin_copy) unsigned char storage[sizeof(pin_copy)];
        pin_copy *p = new (storage) pin_copy(copy_pin("13572468", pin_buffer_size));
        EXPECT_EQ(8u, p->length);
        p->~pin_copy();
        const unsigned char *bytes = storage + offsetof(pin_copy, bytes);
        pin_wiped = std::all_of(bytes, bytes + pin_copy_max, [](unsigned char c) { return c == 0; });
    }
    EXPECT_TRUE(pin_wiped);
}

}  // namespace
}  // namespace r5
