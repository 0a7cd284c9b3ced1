// Buffers for secrets (PINs, PIN blocks, keys, MAC inputs): they wipe their
// bytes when they go.
//
// secret_bytes is a byte vector whose allocator overwrites every block with
// zeros (mbedtls_platform_zeroize, which the compiler may not drop) before
// it returns it: on destruction, when growth moves the bytes to a larger
// block, and when clear_secret() or shrink_to_fit() gives the block back.
// Moving one hands the block to the new owner and leaves the moved-from
// vector without one. secret_array<N> is a fixed array wiped by its
// destructor; scoped_wipe wipes a plain array when its scope ends. Use
// secure_wipe for any other buffer that held a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace r5 {

// Overwrites n bytes at p with zeros; never optimised away.
void secure_wipe(void *p, size_t n) noexcept;

// An allocator that wipes each block before Base frees it. Base is
// std::allocator except in tests, which watch the blocks given back.
template <class T, class Base = std::allocator<T>> class wiping_allocator : public Base {
public:
    using value_type = T;
    using base_traits = std::allocator_traits<Base>;
    template <class U> struct rebind {
        using other = wiping_allocator<U, typename base_traits::template rebind_alloc<U>>;
    };

    wiping_allocator() = default;
    template <class U, class B>
    wiping_allocator(const wiping_allocator<U, B> &other) noexcept : Base(static_cast<const B &>(other)) {}

    T *allocate(size_t n) { return base_traits::allocate(base(), n); }
    void deallocate(T *p, size_t n) noexcept {
        if (p != nullptr)
            secure_wipe(p, n * sizeof(T));
        base_traits::deallocate(base(), p, n);
    }

    template <class U, class B> bool operator==(const wiping_allocator<U, B> &) const noexcept {
        return true;
    }
    template <class U, class B> bool operator!=(const wiping_allocator<U, B> &) const noexcept {
        return false;
    }

private:
    Base &base() noexcept { return *this; }
};

using secret_bytes = std::vector<uint8_t, wiping_allocator<uint8_t>>;

// Empties v and gives its block back (wiped): nothing of it stays behind
// in spare capacity.
template <class A> void clear_secret(std::vector<uint8_t, A> &v) {
    v.clear();
    v.shrink_to_fit();
}

template <size_t N> struct secret_array {
    uint8_t bytes[N] = {};

    secret_array() = default;
    secret_array(const secret_array &) = default;
    secret_array &operator=(const secret_array &) = default;
    ~secret_array() { secure_wipe(bytes, N); }

    uint8_t *data() { return bytes; }
    const uint8_t *data() const { return bytes; }
    static constexpr size_t size() { return N; }
};

// Wipes a buffer declared in the enclosing scope when the scope ends, on
// every way out of it: `uint8_t key[24]; const scoped_wipe w(key, sizeof key);`
class scoped_wipe {
public:
    scoped_wipe(void *p, size_t n) : p_(p), n_(n) {}
    ~scoped_wipe() { secure_wipe(p_, n_); }
    scoped_wipe(const scoped_wipe &) = delete;
    scoped_wipe &operator=(const scoped_wipe &) = delete;

private:
    void *p_;
    size_t n_;
};

}  // namespace r5
