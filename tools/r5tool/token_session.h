// One opened token for the length of a command: found by its uid (--token)
// or as the only token attached, opened with the PIN the command needs, and
// closed when the session goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r5tool {

struct invocation;
class secret;

// The uids of the attached tokens, in the library's order.
std::vector<std::string> list_tokens();

// The uid named by --token, or the only token attached. exit_no_token when
// none is attached or the named one is not; exit_usage when several are
// attached and none is named.
std::string choose_token(const invocation &inv);

enum class login { none, user, admin };

class token_session {
public:
    // Opens uid; with login none no PIN is verified. A refused PIN fails
    // with its status and the tries left of that PIN.
    token_session(const std::string &uid, login how, const secret *pin);
    ~token_session();
    token_session(const token_session &) = delete;
    token_session &operator=(const token_session &) = delete;

    void *handle() const { return handle_; }
    const std::string &uid() const { return uid_; }

    // Tries left of a PIN (QUIBEX_PIN_USER or QUIBEX_PIN_ADMIN).
    uint32_t tries_left(uint32_t pin_type) const;

private:
    std::string uid_;
    void *handle_ = nullptr;
};

// Tries left of a PIN of the token uid, read through a session opened
// without a PIN; none when they cannot be read.
bool read_tries_left(const std::string &uid, uint32_t pin_type, uint32_t &tries);

// Fails with the status, adding the tries left of pin_type when the status
// is a refused PIN: read through the open session when there is one, else
// through a session of its own on uid.
[[noreturn]] void fail_with_pin_status(uint32_t status, const std::string &doing, const token_session *open,
                                       const std::string &uid, uint32_t pin_type);

}  // namespace r5tool
