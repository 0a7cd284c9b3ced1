// The password-reset exchange through r5tool: the user's request, the
// administrator's show and respond (no token), the user's apply; and the
// requests, keys, PINs and responses that are refused.
#include "r5tool_fixture.h"

namespace r5::tooltest {
namespace {

// The reset key of a default token: the first 24 bytes of its main key.
const std::string reset_key_hex = "000102030405060708090a0b0c0d0e0f1011121314151617";

// Each test starts with the default reset key in a hex file; admin builds the environment that
// respond needs.
class reset_tool_test : public tool_test {
protected:
    void SetUp() override {
        tool_test::SetUp();
        write_file(file("key"), reset_key_hex + "\n");
    }
    env_map admin(const std::string &new_pin) const {
        return {{"R5TOOL_ADMIN_PIN", admin_pin}, {"R5TOOL_NEW_PIN", new_pin}};
    }
};

// The request goes from the token to a file, the administrator reads and answers it with the key
// and no token, and the token applies the answer.
TEST_F(reset_tool_test, ForgottenPinIsResetThroughTheAdministrator) {
    ok({"reset", "request", "--info", "alice, desk 4", "-o", file("request")});
    // Written with -o, the request is raw: 152 bytes, and the response below is 168.
    EXPECT_EQ(read_file(file("request")).size(), 152u);

    std::string shown = ok({"reset", "show", "--key-file", file("key"), "--request", file("request")});
    const std::string head = "uid: R5VT0001\nuser information: alice, desk 4\ntime: ";
    ASSERT_EQ(shown.compare(0, head.size(), head), 0) << shown;
    // Only the layout of the time is checked, digit by digit, because its value depends on when
    // the request was made.
    EXPECT_TRUE(has_shape(shown.substr(head.size()), "9999-99-99 99:99:99\n")) << shown;

    r5::test::program_result r =
        tool({"reset", "respond", "-k", file("key"), "-r", file("request"), "-o", file("response")},
             admin("24681357"));
    ASSERT_EQ(r.exit_code, exit_ok) << r.err;
    EXPECT_NE(r.err.find("answering the request of token R5VT0001 (\"alice, desk 4\", made "),
              std::string::npos)
        << r.err;
    // respond reports on standard error which token's request it answers, so the response file
    // stays pure data.
    EXPECT_EQ(read_file(file("response")).size(), 168u);

    EXPECT_EQ(ok({"reset", "apply", "--response", file("response")}), "user PIN reset\n");
    ok({"verify"}, {{"R5TOOL_PIN", "24681357"}});
    // The old PIN now fails and costs a try, which is harmless because the new PIN was already
    // verified.
    EXPECT_EQ(tool({"verify"}, {{"R5TOOL_PIN", user_pin}}).exit_code, exit_wrong_pin);
}

TEST_F(reset_tool_test, ExchangeThroughPipesInHexAndJson) {
    // Standard input and output carry hex; the key may come from the
    // environment, and a 32-byte main key gives its first 24 bytes.
    std::string request = ok({"reset", "request"});
    // Standard output carries hex: 152 bytes become 304 digits and a newline.
    EXPECT_EQ(request.size(), 152u * 2 + 1);
    // The 32-byte main key begins with the 24-byte reset key, so respond must take its first 24
    // bytes to open the request.
    const std::string main_key_hex = reset_key_hex + "18191a1b1c1d1e1f";
    env_map env = admin("11112222");
    env["R5TOOL_RESET_KEY"] = main_key_hex;
    Json::Value v = parse_json(ok({"--json", "reset", "respond"}, env, request));
    EXPECT_EQ(v["uid"].asString(), "R5VT0001");
    EXPECT_EQ(v["userInfo"].asString(), "");
    EXPECT_EQ(v["length"].asUInt(), 168u);
    // The data field of the JSON answer is hex, and apply reads it from standard input.
    Json::Value applied = parse_json(ok({"--json", "reset", "apply"}, {}, v["data"].asString()));
    EXPECT_EQ(applied["reset"].asString(), "user");
    ok({"verify"}, {{"R5TOOL_PIN", "11112222"}});
}

TEST_F(reset_tool_test, RefusedKeysRequestsAndPins) {
    ok({"reset", "request", "-o", file("request")});
    write_file(file("short-key"), "0001020304\n");
    write_file(file("wrong-key"), "ff" + reset_key_hex.substr(2) + "\n");
    write_file(file("bad-hex"), "xyz");
    struct refused {
        std::vector<std::string> args;
        env_map env;
        int exit_code;
        const char *message;
    };
    // Each case is refused by length, a missing file, a wrong key or bad hex. The wrong key
    // differs from the right one only in its first byte, and the request must still not open. The
    // PIN limits are 13 bytes for the new user PIN and 15 for the administrator PIN.
    const refused cases[] = {
        {{"reset", "show", "-k", file("short-key"), "-r", file("request")},
         {},
         exit_bad_data,
         "is 5 bytes; it must be 24 or 32"},
        {{"reset", "show", "-k", file("no-key"), "-r", file("request")},
         {},
         exit_file_error,
         "cannot read the main key"},
        {{"reset", "show", "-k", file("wrong-key"), "-r", file("request")},
         {},
         exit_failed,
         "the request does not open with this main key (a wrong key, or a damaged request)"},
        {{"reset", "show", "-k", file("key"), "-r", file("no-request")},
         {},
         exit_file_error,
         "cannot read the request from"},
        {{"reset", "show", "-k", file("key"), "-r", file("bad-hex"), "--in-format", "hex"},
         {},
         exit_bad_data,
         "bad hex in the request"},
        {{"reset", "respond", "-k", file("key"), "-r", file("request")},
         {{"R5TOOL_ADMIN_PIN", admin_pin}, {"R5TOOL_NEW_PIN", "12345678901234"}},
         exit_bad_data,
         "the new user PIN is 14 bytes; at most 13 fit a reset response"},
        {{"reset", "respond", "-k", file("key"), "-r", file("request")},
         {{"R5TOOL_ADMIN_PIN", "1234567890123456"}, {"R5TOOL_NEW_PIN", "1234"}},
         exit_bad_data,
         "the administrator PIN is 16 bytes; at most 15 fit"},
        {{"reset", "request", "--info", std::string(32, 'i')},
         {},
         exit_bad_data,
         "--info is 32 bytes; at most 31 fit"},
        {{"reset", "apply", "-r", file("bad-hex"), "--in-format", "hex"},
         {},
         exit_bad_data,
         "bad hex in the response"},
        {{"reset", "apply", "-r", file("no-response")}, {}, exit_file_error, "cannot read the response from"},
    };
    for (const refused &c : cases) {
        r5::test::program_result r = tool(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused command must print nothing on standard output, not even partial data.
        EXPECT_EQ(r.out, "") << c.message;
    }
    // The original user PIN still verifies, so no refused case changed it.
    ok({"verify"}, {{"R5TOOL_PIN", user_pin}});
}

// A response made for one token must be refused by another and must leave that token's PINs and
// tries as they were.
TEST_F(reset_tool_test, ResponseForAnotherTokenIsRefusedAndChangesNothing) {
    add_token("R5VT0002");
    ok({"reset", "request", "-t", "R5VT0001", "-o", file("request")});
    ok({"reset", "respond", "-k", file("key"), "-r", file("request"), "-o", file("response")},
       admin("55556666"));
    r5::test::program_result r = tool({"reset", "apply", "-t", "R5VT0002", "-r", file("response")});
    EXPECT_EQ(r.exit_code, exit_failed);
    EXPECT_NE(r.err.find("the reset response was refused: invalid parameter"), std::string::npos) << r.err;
    ok({"verify", "-t", "R5VT0002"}, {{"R5TOOL_PIN", user_pin}});
    // The administrator count on the second token is still 6, so the refused apply took no
    // administrator try.
    EXPECT_EQ(tries(*others.back()), (std::vector<int>{6, 6}));

    // Answered with the wrong administrator PIN, the token takes one of its
    // tries and keeps the user PIN.
    ok({"reset", "request", "-t", "R5VT0001", "-o", file("request")});
    env_map env = admin("55556666");
    // respond succeeds with a wrong administrator PIN because it runs without a token; the token
    // checks that PIN only when the response is applied.
    env["R5TOOL_ADMIN_PIN"] = "00000000";
    ok({"reset", "respond", "-k", file("key"), "-r", file("request"), "-o", file("response")}, env);
    r = tool({"reset", "apply", "-t", "R5VT0001", "-r", file("response")});
    // The token takes an administrator try for the wrong PIN inside the response and keeps the
    // user PIN, which the verify below confirms.
    EXPECT_EQ(r.exit_code, exit_wrong_pin) << r.err;
    EXPECT_NE(r.err.find("(5 tries left)"), std::string::npos) << r.err;
    ok({"verify", "-t", "R5VT0001"}, {{"R5TOOL_PIN", user_pin}});
}

}  // namespace
}  // namespace r5::tooltest
