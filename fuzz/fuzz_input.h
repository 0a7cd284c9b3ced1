// Helpers shared by the fuzz harnesses: a cursor that takes fields from the
// input bytes (short reads give zeros, never an overrun), an in-process back
// end and a lock namespace of their own for harnesses that reach the device
// layer, an outcome trace, and a check that aborts so that the fuzzer
// reports a broken invariant as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/inproc_backend.h"

namespace r5::fuzz {

class input {
public:
    input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    // Up to n bytes (fewer when the input runs out).
    std::vector<uint8_t> bytes(size_t n) {
        size_t take = n < left() ? n : left();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }
    // A field preceded by its 16-bit big-endian length.
    std::vector<uint8_t> sized() { return bytes(u16()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Prints one line about the outcome of an input to standard error when
// R5_FUZZ_TRACE is set, so that seed inputs can be checked to reach what
// they are meant to reach. Silent otherwise.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The harness's devices: an in-process back end installed, once per
// process, as the only back end (no bus, no real device, no I/O service
// socket), with a lock namespace of the process's own, so that a harness
// never touches real devices or another process's state.
const std::shared_ptr<platform::inproc_backend> &devices();

}  // namespace r5::fuzz

#define R5_FUZZ_CHECK(cond)                                                                                  \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                    \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)
