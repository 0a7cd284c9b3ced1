// A test of r5tool: a private bus with one virtual token on it (more can be
// added), and r5tool run against it as a child process with no terminal,
// with no R5TOOL_* variable but those a test gives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "program_run.h"
#include "vtoken_process.h"

namespace r5::tooltest {

using bytes = std::vector<unsigned char>;
using env_map = std::map<std::string, std::optional<std::string>>;

constexpr char user_pin[] = "12345678";
constexpr char admin_pin[] = "87654321";
constexpr char serial[] = "R5VT0001";

// Class and instruction bytes of token commands, as the transcript shows them.
constexpr char cmd_verify_pin[] = "8018";
constexpr char cmd_gen_random[] = "8050";

// Exit codes of r5tool(1).
enum : int {
    exit_ok = 0,
    exit_failed = 1,
    exit_usage = 2,
    exit_no_token = 3,
    exit_wrong_pin = 4,
    exit_pin_locked = 5,
    exit_not_allowed = 6,
    exit_file_error = 7,
    exit_bad_data = 8,
};

// Runs r5tool with the bus of R5_VDEV_DIR (none when bus is empty).
r5::test::program_result run_tool(const std::string &bus, const std::vector<std::string> &args,
                                  const env_map &env = {}, const std::string &input = "");

// Parses JSON text; fails the test when it is not one object.
Json::Value parse_json(const std::string &text);

std::string to_hex(const bytes &b);
bytes from_hex(const std::string &hex);
std::string read_file(const std::string &path);
// Whether text has the shape of pattern, where '9' stands for any digit.
bool has_shape(const std::string &text, const std::string &pattern);
void write_file(const std::string &path, const std::string &content);

class tool_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Personalisation options of the first token.
    virtual std::vector<std::string> extra_args() const { return {}; }

    r5::test::program_result tool(const std::vector<std::string> &args, const env_map &env = {},
                                  const std::string &input = "");
    // Runs a command that must succeed and returns its standard output.
    std::string ok(const std::vector<std::string> &args, const env_map &env = {},
                   const std::string &input = "");

    r5::test::vtoken_process &add_token(const std::string &serial_text);
    // The token's {user, admin} tries left, from its control socket.
    std::vector<int> tries(r5::test::vtoken_process &t);
    std::vector<int> tries() { return tries(*token); }
    // Class and instruction bytes ("8018") of each command the token
    // received since transcript recording was switched on.
    std::vector<std::string> sent();
    // Whether a command with these class and instruction bytes was among them.
    bool was_sent(const std::string &cla_ins);

    std::string file(const std::string &name) const { return dir->file(name); }

    std::unique_ptr<r5::test::temp_dir> dir;
    std::string bus;
    std::unique_ptr<r5::test::vtoken_process> token;
    std::vector<std::unique_ptr<r5::test::vtoken_process>> others;
};

}  // namespace r5::tooltest
