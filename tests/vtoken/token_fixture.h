// A fresh r5vtoken (default personalisation, private bus and state) with a
// chunked-HID wire client and the host-side command helpers.
#pragma once

#include "token_session.h"
#include "vtoken_process.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <memory>

namespace r5::test {

// Each test builds its own vtoken_process from opts, then connects in the constructor body. This
// works because vt_ is declared before wire_ and session_ and so is fully built first. Destruction
// runs in the reverse order, closing the session and wire before the process.
class token_fixture : public ::testing::Test {
protected:
    explicit token_fixture(vtoken_options opts = {}) : vt_(std::move(opts)) { reconnect(); }

    void reconnect() {
        // The wire is created first because the session is built on *wire_.
        wire_ = std::make_unique<wire_client>(vt_.hid_path(), wire_kind::hid);
        session_ = std::make_unique<token_session>(*wire_);
    }
    token_session &s() { return *session_; }
    wire_client &wire() { return *wire_; }

    vtoken_process vt_;
    std::unique_ptr<wire_client> wire_;
    std::unique_ptr<token_session> session_;
};

// a is taken by value, so the caller's left operand is unchanged. The result is a followed by b.
inline bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// This writes two lowercase digits per byte, so {0x06, 0x90} gives "0690" and an empty input gives
// "".
inline std::string hex(const bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// This reads pairs of characters, and an odd trailing character is ignored. A pair that starts
// with a non-hex character makes std::stoi throw.
inline bytes unhex(const std::string &s) {
    bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

}  // namespace r5::test
