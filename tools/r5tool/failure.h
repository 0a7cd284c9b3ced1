// How r5tool fails: the exit codes that scripts test, and the exception that
// carries one (with the library status behind it, when there is one) up to
// main, which reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace r5tool {

enum exit_code : int {
    exit_ok = 0,
    exit_failed = 1,       // the token or the library refused: any other status
    exit_usage = 2,        // bad command line, or a PIN that cannot be read from the terminal
    exit_no_token = 3,     // no token attached, the named one not attached, or it went away
    exit_wrong_pin = 4,    // PIN incorrect, tries remain
    exit_pin_locked = 5,   // PIN locked
    exit_not_allowed = 6,  // the operation needs a PIN that was not verified
    exit_file_error = 7,   // an input file cannot be read or an output file written
    exit_bad_data = 8,     // input that is not what it should be: bad hex, Base64, length
};

// The exit code for a library status.
exit_code exit_code_for_status(uint32_t status);

class failure : public std::runtime_error {
public:
    failure(exit_code code, const std::string &message) : std::runtime_error(message), code_(code) {}
    // A status from the library: the exit code follows from it; the message
    // says what was being done ("cannot open the token").
    failure(uint32_t status, const std::string &doing);

    exit_code code() const { return code_; }
    const std::optional<uint32_t> &status() const { return status_; }
    // Tries left of the PIN concerned, when a PIN was refused.
    const std::optional<uint32_t> &tries_left() const { return tries_left_; }
    failure &with_tries_left(uint32_t n) {
        tries_left_ = n;
        return *this;
    }

private:
    exit_code code_;
    std::optional<uint32_t> status_;
    std::optional<uint32_t> tries_left_;
};

inline failure usage_error(const std::string &message) { return failure(exit_usage, message); }
inline failure bad_data(const std::string &message) { return failure(exit_bad_data, message); }
inline failure file_error(const std::string &message) { return failure(exit_file_error, message); }

}  // namespace r5tool
