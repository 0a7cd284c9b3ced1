// Fixture for command-layer tests against scripted tokens: a private
// in-process back end per test (or, for tests against r5vtoken, a private
// bus), recorded pauses, and helpers to open tokens and applications
// through the real device layer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/gm_ops.h"
#include "platform/backend_registry.h"
#include "platform/inproc_backend.h"
#include "script_token.h"
#include "temp_dir.h"

namespace r5::test {

// Pauses the exchange asked for since the fixture started (none are taken).
std::vector<uint32_t> &recorded_pauses();

class command_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    script_token &add_token(const std::string &serial = "SCRIPT01",
                            script_token::reports kind = script_token::reports::chunked);
    // Gives up the in-process back end for the default ones, with this
    // test's directory as the bus; returns the directory. Linux only
    // (bus_switch.cpp): the bus is a directory of sockets.
    std::string use_bus();
    // Opens a listed token by serial; fails the test on error.
    device_handle *open_device(const std::string &serial = "SCRIPT01");
    application_handle *open_app(device_handle *dev);
    // Sets the wait limit of every device object (so dropped replies fail fast).
    void set_device_timeouts(uint32_t ms);

    std::unique_ptr<temp_dir> dir_;
    std::shared_ptr<platform::inproc_backend> backend_;
    std::unique_ptr<platform::backend_scope> scope_;
    std::vector<std::unique_ptr<script_token>> tokens_;
    std::vector<device_handle *> opened_;
    std::function<void()> leave_bus_;  // set by use_bus()
};

// OpenSSL SM4-ECB decryption of whole blocks.
bytes sm4_ecb_decrypt(const uint8_t key[16], const bytes &in);
// First 16 bytes of SHA-1 over data.
bytes sha1_key(const bytes &data);
bytes text(const std::string &s);

}  // namespace r5::test
