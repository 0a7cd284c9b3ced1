// A fixture for tests of the running service: a virtual token on a private
// bus and R5Plugind32 serving it on free ports, plus helpers to build
// requests and read replies.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin_process.h"
#include "vtoken_process.h"

namespace r5::test {

constexpr uint32_t st_invalid_handle = 0x0A000005;
constexpr uint32_t st_invalid_param = 0x0A000006;
constexpr uint32_t st_length = 0x0A000010;
constexpr uint32_t st_data = 0x0A000011;
constexpr uint32_t st_buffer_too_small = 0x0A000020;
constexpr uint32_t st_pin_incorrect = 0x0A000024;
constexpr uint32_t st_not_opened = 0x0A000101;

const char user_pin[] = "12345678";
const char admin_pin[] = "87654321";

std::string b64(const std::string &bytes);
std::string unb64(const std::string &text);
std::string hex_upper(const std::string &bytes);
std::string sha1(const std::string &bytes);

// The reply text the service writes for these members (values given as
// JSON text: numbers as digits, strings quoted).
std::string styled(std::initializer_list<std::pair<std::string, std::string>> members);
std::string jstr(const std::string &ascii);
// A reply carrying only the status.
std::string status_reply(const std::string &function, uint32_t status);

class served_token : public ::testing::Test {
protected:
    void SetUp() override;
    // Personalisation options of the token (none: the defaults).
    virtual std::vector<std::string> token_args() const { return {}; }
    void TearDown() override;

    // Starts the service; waits for the TLS listener too when asked.
    void start_service(bool wait_tls);

    // Sends a request object and returns the reply text.
    std::string call(const Json::Value &request);
    // Sends and parses; an empty reply gives a null value.
    Json::Value call_json(const Json::Value &request);
    static Json::Value req(const std::string &function);
    // req(function) with "keyUID" set to the token's UID.
    Json::Value with_uid(const std::string &function);
    uint32_t status_of(const Json::Value &request);

    // Lists the token and returns its UID.
    std::string list_token();
    // QuibexOpen with a PIN (1 user, 0 administrator).
    uint32_t open(const std::string &pin, uint32_t type);

    std::unique_ptr<temp_dir> dir_;
    std::unique_ptr<vtoken_process> token_;
    std::unique_ptr<plugin_process> plugin_;
    int port_ = 0;
    std::string uid_;
    // Further environment of the service (set before start_service).
    std::vector<std::pair<std::string, std::string>> service_env_;
};

}  // namespace r5::test
