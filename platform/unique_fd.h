// The one owner of a file descriptor: closes it when it goes, moves but never
// copies, and hands it over with release(). Every descriptor the platform
// back ends, the virtual token and the I/O service keep is held in one.
//
// Header only, so that programs that link none of the middleware (the
// virtual token) can use it as well.
#pragma once

#include <unistd.h>

namespace r5::platform {

class unique_fd {
public:
    unique_fd() noexcept = default;
    // Takes ownership of fd (a negative value owns nothing).
    explicit unique_fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~unique_fd() { reset(); }

    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (if any) and takes fd. Not retried on
    // EINTR: on Linux the descriptor is released whatever close() returns.
    void reset(int fd = -1) noexcept {
        const int old = fd_;
        fd_ = fd < 0 ? -1 : fd;
        if (old >= 0 && old != fd_)
            ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace r5::platform
