// A PIN or key held in memory: a byte string that is wiped when it goes.
#pragma once

#include <cstddef>
#include <string>

namespace r5tool {

class secret {
public:
    secret() = default;
    explicit secret(std::string text) : text_(std::move(text)) {}
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    secret(secret &&other) noexcept;
    secret &operator=(secret &&other) noexcept;
    ~secret() { wipe(); }

    const char *c_str() const { return text_.c_str(); }
    const std::string &text() const { return text_; }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

private:
    void wipe();
    std::string text_;
};

// Overwrites a string's bytes (all of its capacity) with zeros.
void wipe_string(std::string &s);

}  // namespace r5tool
