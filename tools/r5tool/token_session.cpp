/*
 * Finds and opens tokens through the library. choose_token lists the attached uids and picks the
 * named one or the only one; token_session opens it with the PIN type that matches the login and
 * closes it in its destructor. A refused PIN goes through fail_with_pin_status, which adds the
 * PIN's tries left to the thrown failure, reading them through the open session or through a short
 * PIN-less session of its own.
 */
#include "token_session.h"

#include "command_line.h"
#include "failure.h"
#include "quibex_api.h"
#include "secret.h"

namespace r5tool {

std::vector<std::string> list_tokens() {
    uint32_t count = 0;
    uint32_t st = QuibexFindDevice(&count);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot list the tokens");
    std::vector<std::string> uids;
    // Tokens are asked for by index from 1 to count; each uid buffer is zeroed with a byte to
    // spare, so it stays terminated.
    for (uint32_t i = 1; i <= count; ++i) {
        char uid[QUIBEX_UID_SIZE + 1] = {};
        st = QuibexGetUID(static_cast<int32_t>(i), uid);
        if (st != QUIBEX_OK)
            throw failure(st, "cannot read the name of token " + std::to_string(i));
        uids.emplace_back(uid);
    }
    return uids;
}

std::string choose_token(const invocation &inv) {
    std::vector<std::string> uids = list_tokens();
    if (const std::string *wanted = inv.value("token")) {
        // The named uid must match exactly; with one token attached, a different name still fails.
        for (const std::string &u : uids)
            if (u == *wanted)
                return u;
        throw failure(exit_no_token, "no token \"" + *wanted + "\" is attached");
    }
    if (uids.empty())
        throw failure(exit_no_token, "no token is attached");
    if (uids.size() > 1) {
        std::string names;
        for (const std::string &u : uids)
            names += (names.empty() ? "" : ", ") + u;
        // Several tokens and no --token is a usage fault, and the message lists the uids to choose
        // from.
        throw usage_error("several tokens are attached (" + names + "): choose one with --token UID");
    }
    return uids.front();
}

token_session::token_session(const std::string &uid, login how, const secret *pin) : uid_(uid) {
    uint32_t type = QUIBEX_OPEN_WITHOUT_PIN;
    if (how == login::user)
        type = QUIBEX_PIN_USER;
    else if (how == login::admin)
        type = QUIBEX_PIN_ADMIN;
    // No PIN text is passed for login none or when no secret is given.
    const char *pin_text = how == login::none || pin == nullptr ? nullptr : pin->c_str();
    uint32_t st = QuibexOpen(uid.c_str(), pin_text, type, &handle_);
    if (st == QUIBEX_OK)
        return;
    // Cleared so the destructor never closes a handle left by a failed open.
    handle_ = nullptr;
    if (how == login::none)
        throw failure(st, "cannot open the token " + uid);
    // Throws in every case, so a constructor that fails never leaves a half-open session; with no
    // session open, the tries left are read through a separate PIN-less open.
    fail_with_pin_status(
        st, how == login::admin ? "the administrator PIN was refused" : "the user PIN was refused", nullptr,
        uid, type);
}

token_session::~token_session() {
    if (handle_ != nullptr)
        QuibexClose(handle_);
}

uint32_t token_session::tries_left(uint32_t pin_type) const {
    uint32_t tries = 0;
    uint32_t st = QuibexPwdRetryCount(handle_, pin_type, &tries);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot read the tries left");
    return tries;
}

// The PIN-less session is closed before returning; false when either the open or the count fails.
bool read_tries_left(const std::string &uid, uint32_t pin_type, uint32_t &tries) {
    void *h = nullptr;
    if (QuibexOpen(uid.c_str(), nullptr, QUIBEX_OPEN_WITHOUT_PIN, &h) != QUIBEX_OK)
        return false;
    bool ok = QuibexPwdRetryCount(h, pin_type, &tries) == QUIBEX_OK;
    QuibexClose(h);
    return ok;
}

void fail_with_pin_status(uint32_t status, const std::string &doing, const token_session *open,
                          const std::string &uid, uint32_t pin_type) {
    failure f(status, doing);
    // Only a wrong or locked PIN has tries worth reporting; when they cannot be read, the failure
    // is thrown without them.
    if (status == QUIBEX_ERR_PIN_INCORRECT || status == QUIBEX_ERR_PIN_LOCKED) {
        uint32_t tries = 0;
        bool known = open != nullptr ? QuibexPwdRetryCount(open->handle(), pin_type, &tries) == QUIBEX_OK
                                     : read_tries_left(uid, pin_type, tries);
        if (known)
            f.with_tries_left(tries);
    }
    throw f;
}

}  // namespace r5tool
