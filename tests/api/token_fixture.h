// A test with its own bus and one virtual token on it (more can be added),
// driven through the exported functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.h"
#include "quibex_api.h"

namespace r5::apitest {

class token_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Interfaces of the first token.
    virtual std::string interfaces() const { return "hid"; }
    // Personalisation options of the first token.
    virtual std::vector<std::string> extra_args() const { return {}; }

    // Starts another token on the same bus.
    r5::test::vtoken_process &add_token(const std::string &serial, const std::string &ifaces = "hid");

    // Lists the tokens and opens serial with pin; fails the test when it
    // does not open.
    void *open(const char *pin = default_user_pin, uint32_t type = pin_user,
               const std::string &serial = default_serial);
    void *open_admin() { return open(default_admin_pin, pin_admin); }
    void *open_without_pin(const std::string &serial = default_serial) {
        return open(nullptr, QUIBEX_OPEN_WITHOUT_PIN, serial);
    }

    // The token's "tries" answer as {user, admin}.
    std::vector<int> tries(r5::test::vtoken_process &t);
    std::vector<int> tries() { return tries(*token); }

    std::unique_ptr<private_bus> bus;
    std::unique_ptr<r5::test::vtoken_process> token;
    std::vector<std::unique_ptr<r5::test::vtoken_process>> others;
};

}  // namespace r5::apitest
