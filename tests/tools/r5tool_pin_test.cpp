// r5tool's PIN commands: verify, change-pin, unblock, retries, and where a
// PIN comes from (file, standard input, environment), with the exit codes
// and messages of a wrong or locked PIN.
#include "r5tool_fixture.h"

namespace r5::tooltest {
namespace {

// The PIN files end in a newline and in a carriage return plus newline, with a second line; each
// must still verify, so line ends and later lines are dropped.
TEST_F(tool_test, VerifiesAPinFromEachSource) {
    write_file(file("pin"), std::string(user_pin) + "\n");
    write_file(file("admin-pin"), std::string(admin_pin) + "\r\nsecond line is ignored\n");
    EXPECT_EQ(ok({"verify"}, {{"R5TOOL_PIN", user_pin}}), "user PIN verified\n");
    EXPECT_EQ(ok({"verify", "--pin-file", file("pin")}), "user PIN verified\n");
    EXPECT_EQ(ok({"verify", "--pin-file", "-"}, {}, std::string(user_pin) + "\n"), "user PIN verified\n");
    EXPECT_EQ(ok({"verify", "--admin", "--admin-pin-file", file("admin-pin")}),
              "administrator PIN verified\n");
    // The file wins over the variable.
    EXPECT_EQ(ok({"verify", "--pin-file", file("pin")}, {{"R5TOOL_PIN", "00000000"}}), "user PIN verified\n");
    Json::Value v = parse_json(ok({"--json", "verify", "--admin"}, {{"R5TOOL_ADMIN_PIN", admin_pin}}));
    EXPECT_EQ(v["verified"].asString(), "admin");
    // Both counts are still full. This includes the file-over-variable run, whose variable held a
    // wrong PIN, so that PIN never reached the token.
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

// A wrong PIN takes one try from its own counter only; in --json mode the error appears as an
// object on standard output.
TEST_F(tool_test, WrongPinExitsFourWithTriesLeft) {
    r5::test::program_result r = tool({"verify"}, {{"R5TOOL_PIN", "11111111"}});
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "r5tool: the user PIN was refused: PIN incorrect; tries remain (status 0x0A000024) (5 tries left)\n");
    EXPECT_EQ(tries(), (std::vector<int>{5, 6}));

    r = tool({"--json", "verify", "--admin"}, {{"R5TOOL_ADMIN_PIN", "11111111"}});
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    Json::Value e = parse_json(r.out)["error"];
    EXPECT_EQ(e["exitCode"].asInt(), exit_wrong_pin);
    EXPECT_EQ(e["status"].asString(), "0x0A000024");
    EXPECT_EQ(e["statusValue"].asUInt(), 0x0A000024u);
    EXPECT_EQ(e["statusName"].asString(), "QUIBEX_ERR_PIN_INCORRECT");
    EXPECT_EQ(e["statusMeaning"].asString(), "PIN incorrect; tries remain");
    EXPECT_EQ(e["triesLeft"].asUInt(), 5u);
    EXPECT_EQ(tries(), (std::vector<int>{5, 5}));

    // A correct PIN restores the tries.
    ok({"verify"}, {{"R5TOOL_PIN", user_pin}});
    // The correct user PIN resets only the user count, so the administrator's stays at 5.
    EXPECT_EQ(tries(), (std::vector<int>{6, 5}));
}

// An empty PIN, an unreadable file and an overlong PIN are each rejected before anything reaches
// the token, as the full counts at the end show.
TEST_F(tool_test, PinThatIsNoPinChangesNothing) {
    write_file(file("empty"), "\n");
    r5::test::program_result r = tool({"verify", "--pin-file", file("empty")});
    EXPECT_EQ(r.exit_code, exit_usage);
    EXPECT_NE(r.err.find("is empty"), std::string::npos) << r.err;
    r = tool({"verify"}, {{"R5TOOL_PIN", ""}});
    EXPECT_EQ(r.exit_code, exit_usage);
    r = tool({"verify", "--pin-file", file("missing")});
    EXPECT_EQ(r.exit_code, exit_file_error);
    EXPECT_NE(r.err.find("cannot read user PIN from " + file("missing") + ": No such file or directory"),
              std::string::npos)
        << r.err;
    write_file(file("long"), std::string(300, '1'));
    r = tool({"verify", "--pin-file", file("long")});
    EXPECT_EQ(r.exit_code, exit_bad_data);
    // Had any of the four runs sent a wrong PIN, the user count would be 5.
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

TEST_F(tool_test, ChangesUserAndAdministratorPins) {
    EXPECT_EQ(ok({"change-pin"}, {{"R5TOOL_PIN", user_pin}, {"R5TOOL_NEW_PIN", "24681357"}}),
              "user PIN changed\n");
    // This refused verify costs a user try, and the later correct verify restores it.
    EXPECT_EQ(tool({"verify"}, {{"R5TOOL_PIN", user_pin}}).exit_code, exit_wrong_pin);
    ok({"verify"}, {{"R5TOOL_PIN", "24681357"}});

    write_file(file("new"), "13572468\n");
    ok({"change-pin", "--admin", "--new-pin-file", file("new")}, {{"R5TOOL_ADMIN_PIN", admin_pin}});
    ok({"verify", "--admin"}, {{"R5TOOL_ADMIN_PIN", "13572468"}});

    // A wrong current PIN changes nothing and reports the tries left.
    r5::test::program_result r =
        tool({"change-pin"}, {{"R5TOOL_PIN", "00000000"}, {"R5TOOL_NEW_PIN", "99999999"}});
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    EXPECT_NE(r.err.find("cannot change the user PIN: PIN incorrect; tries remain"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(5 tries left)"), std::string::npos) << r.err;
    // The new PIN still works after the refused change, and this verify restores the try that the
    // change used.
    ok({"verify"}, {{"R5TOOL_PIN", "24681357"}});
}

// The first token is personalised with two tries per PIN, so two wrong entries lock it.
class locking_tool_test : public tool_test {
protected:
    std::vector<std::string> extra_args() const override { return {"--max-retries", "2"}; }
};

// The first wrong PIN leaves one try and the second leaves none, which exits 5 instead of 4.
TEST_F(locking_tool_test, LockedPinExitsFiveAndUnblockSetsANewOne) {
    EXPECT_EQ(tool({"verify"}, {{"R5TOOL_PIN", "00000000"}}).exit_code, exit_wrong_pin);
    r5::test::program_result r = tool({"verify"}, {{"R5TOOL_PIN", "00000000"}});
    EXPECT_EQ(r.exit_code, exit_pin_locked);
    EXPECT_NE(r.err.find("PIN locked: no tries left (status 0x0A000025) (0 tries left)"), std::string::npos)
        << r.err;
    // Locked: the right PIN is refused too.
    EXPECT_EQ(tool({"verify"}, {{"R5TOOL_PIN", user_pin}}).exit_code, exit_pin_locked);
    // Only the user PIN is locked, so the administrator still has both tries.
    EXPECT_EQ(ok({"retries"}), "user: 0\nadmin: 2\n");

    // A wrong administrator PIN takes one of its tries and unblocks nothing.
    r = tool({"unblock"}, {{"R5TOOL_ADMIN_PIN", "00000000"}, {"R5TOOL_NEW_PIN", "11223344"}});
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    EXPECT_NE(r.err.find("(1 tries left)"), std::string::npos) << r.err;
    // The administrator count drops to 1 and the user count stays 0, so a wrong administrator PIN
    // unblocks nothing.
    EXPECT_EQ(tries(), (std::vector<int>{0, 1}));

    EXPECT_EQ(ok({"unblock"}, {{"R5TOOL_ADMIN_PIN", admin_pin}, {"R5TOOL_NEW_PIN", "11223344"}}),
              "user PIN set and unblocked\n");
    ok({"verify"}, {{"R5TOOL_PIN", "11223344"}});
    // A correct unblock and verify restore both counts to 2; --json is also accepted after the
    // command name.
    Json::Value v = parse_json(ok({"retries", "--json"}));
    EXPECT_EQ(v["user"].asUInt(), 2u);
    EXPECT_EQ(v["admin"].asUInt(), 2u);
}

}  // namespace
}  // namespace r5::tooltest
