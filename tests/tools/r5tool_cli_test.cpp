// r5tool's command line: help and version, refused command lines (exit 2,
// nothing sent to a token), choosing the token, and list / info.
#include <sstream>

#include "r5_version.h"
#include "r5tool_fixture.h"

namespace r5::tooltest {
namespace {

// The command words that r5tool --help lists.
std::vector<std::string> listed_commands() {
    // The --help text is the only source of the command list, so this test follows changes to it.
    r5::test::program_result r = run_tool("", {"--help"});
    EXPECT_EQ(r.exit_code, exit_ok);
    // A command's row starts "  word"; a second word in lower case is a
    // subcommand (arguments are upper case or hold "|", summaries start
    // upper case). Wrapped summaries are indented further.
    auto is_word = [](const std::string &w) {
        return !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
    };
    std::vector<std::string> commands;
    // Without a "Commands:" heading, find gives npos and substr throws std::out_of_range, which
    // fails the test.
    std::istringstream in(r.out.substr(r.out.find("Commands:")));
    std::string line;
    // Skips the heading line; the list ends at the first blank line after it.
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        // Rows that do not start with two spaces and a lower-case letter, such as wrapped
        // summaries indented further, are skipped.
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] < 'a' || line[2] > 'z')
            continue;
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        // Example: a row "  reset request  ..." gives "reset request"; "  read user|secure ..."
        // gives "read" because "user|secure" holds a character outside the lower-case word set.
        commands.push_back(is_word(second) ? first + " " + second : first);
    }
    return commands;
}

TEST(R5toolCommandLine, EveryCommandAnswersHelp) {
    std::vector<std::string> commands = listed_commands();
    // A fixed count makes any change to the --help command list, or a parse that misses rows, fail
    // here.
    ASSERT_EQ(commands.size(), 18u);
    for (const std::string &words : commands) {
        std::vector<std::string> args;
        std::istringstream in(words);
        std::string w;
        while (in >> w)
            args.push_back(w);
        // For "reset request" the arguments become reset, request, --help.
        args.push_back("--help");
        r5::test::program_result r = run_tool("", args);
        EXPECT_EQ(r.exit_code, exit_ok) << words;
        // rfind with position 0 checks that the usage text starts the output.
        EXPECT_EQ(r.out.rfind("usage: r5tool " + words, 0), 0u) << words << ": " << r.out;
        EXPECT_NE(r.out.find("--json"), std::string::npos) << words;
        EXPECT_EQ(r.err, "") << words;
    }
    // A group word alone answers --help with its list of subcommands.
    for (const char *group : {"reset", "user-info"}) {
        r5::test::program_result r = run_tool("", {group, "--help"});
        EXPECT_EQ(r.exit_code, exit_ok) << group;
        EXPECT_NE(r.out.find("Subcommands:"), std::string::npos) << group;
    }
}

TEST(R5toolCommandLine, VersionNamesToolAndLibrary) {
    r5::test::program_result r = run_tool("", {"--version"});
    EXPECT_EQ(r.exit_code, exit_ok);
    // R5_VERSION_TEXT is joined to the expected text by literal concatenation; the library version
    // is fixed in the string.
    EXPECT_EQ(r.out, "r5tool " R5_VERSION_TEXT " (libQuibex_R5 1.0.0.0)\n");
}

struct refused_line {
    std::vector<std::string> args;
    const char *message;  // part of the message on standard error
};

// Each of these is refused before any token is touched, whatever the
// environment holds.
TEST_F(tool_test, RefusedCommandLinesExitTwoAndSendNothing) {
    // Each message only needs to appear somewhere in standard error.
    const refused_line lines[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"--frob"}, "unknown option --frob"},
        {{"info", "--frob"}, "info: unknown option --frob"},
        {{"info", "-x"}, "info: unknown option -x"},
        {{"info", "extra"}, "info: expected no arguments"},
        {{"info", "--token"}, "info: --token needs a value (UID)"},
        {{"list", "--json=yes"}, "list: --json takes no value"},
        {{"read"}, "read: expected user|secure"},
        {{"read", "other"}, "the area is \"user\" or \"secure\""},
        {{"read", "user", "--admin"}, "--admin applies to the secure area only"},
        {{"read", "user", "--offset", "-1"}, "--offset takes a number from 0 to 4294967295, not \"-1\""},
        {{"read", "user", "--offset", "4294967296"}, "--offset takes a number from 0 to 4294967295"},
        {{"read", "user", "--length", "0x"}, "--length takes a number"},
        {{"read", "user", "--format", "xml"}, "--format takes raw, hex or base64"},
        {{"random", "0"}, "LENGTH is a number from 1 to 1048576"},
        {{"random", "1048577"}, "LENGTH is a number from 1 to 1048576"},
        {{"random", "12abc"}, "LENGTH is a number"},
        {{"encrypt"}, "encrypt: --method is required"},
        {{"encrypt", "--method", "rot13"}, "unknown method \"rot13\""},
        {{"encrypt", "--method", "aes128-ecb", "--padding", "maybe"}, "--padding takes pkcs or none"},
        {{"user-info"}, "user-info: no subcommand given"},
        {{"user-info", "wipe"}, "user-info: unknown subcommand \"wipe\""},
        {{"user-info", "set"}, "give at least one field to change"},
        {{"user-info", "set", "--open-type", "-5"}, "--open-type takes a number from 0 to 2147483647"},
        {{"reset"}, "reset: no subcommand given"},
        {{"reset", "show"}, "the token's main key is needed"},
        {{"write", "user", "--pin-file", "-"}, "only one input can come from standard input"},
        {{"random", "16", "--json", "--format", "raw"}, "--json cannot carry raw bytes"},
    };
    // Recording is turned on first, so sent() at the end shows whether the token received any
    // command.
    ASSERT_EQ(token->control("transcript on"), "ok");
    for (const refused_line &line : lines) {
        std::string shown;
        for (const std::string &a : line.args)
            shown += " " + a;
        // A PIN in the environment makes each line fail for its syntax and not for a missing PIN.
        r5::test::program_result r = tool(line.args, {{"R5TOOL_PIN", user_pin}});
        EXPECT_EQ(r.exit_code, exit_usage) << "r5tool" << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(line.message), std::string::npos) << "r5tool" << shown << "\n" << r.err;
        // Every error message starts with "r5tool: ".
        EXPECT_EQ(r.err.rfind("r5tool: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(tool_test, PinThatCannotBeAskedForIsRefusedBeforeTheToken) {
    // No file, no variable, and no terminal to prompt on.
    ASSERT_EQ(token->control("transcript on"), "ok");
    // No R5TOOL_PIN is given, and the child runs without a terminal, so each of these commands
    // needs a PIN it cannot get.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"verify"},
                                               {"verify", "--admin"},
                                               {"change-pin"},
                                               {"unblock"},
                                               {"read", "secure"},
                                               {"digest", "--input", "/dev/null"},
                                               {"user-info", "set", "--label", "x"}}) {
        r5::test::program_result r = tool(args);
        EXPECT_EQ(r.exit_code, exit_usage) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("there is no terminal to ask on"), std::string::npos) << r.err;
    }
    // Both try counters still at 6 show that no PIN attempt was used up.
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
    EXPECT_FALSE(was_sent(cmd_verify_pin));
}

TEST_F(tool_test, ListsTokensInTextAndJson) {
    EXPECT_EQ(ok({"list"}), "R5VT0001\n");
    add_token("R5VT0002");
    EXPECT_EQ(ok({"list"}), "R5VT0001\nR5VT0002\n");
    // --json is accepted before the command word as well as after it.
    Json::Value v = parse_json(ok({"--json", "list"}));
    ASSERT_TRUE(v["tokens"].isArray());
    ASSERT_EQ(v["tokens"].size(), 2u);
    EXPECT_EQ(v["tokens"][0].asString(), "R5VT0001");
    EXPECT_EQ(v["tokens"][1].asString(), "R5VT0002");
}

TEST_F(tool_test, ChoosesTheOnlyTokenOrTheNamedOne) {
    // With a second token on the bus, info without --token is ambiguous.
    add_token("R5VT0002");
    r5::test::program_result r = tool({"info"});
    EXPECT_EQ(r.exit_code, exit_usage);
    EXPECT_NE(r.err.find("several tokens are attached (R5VT0001, R5VT0002): choose one with --token UID"),
              std::string::npos)
        << r.err;
    // Both the long --token and the short -t forms choose a token.
    EXPECT_NE(ok({"info", "--token", "R5VT0002"}).find("uid: R5VT0002\n"), std::string::npos);
    EXPECT_NE(ok({"info", "-t", "R5VT0001"}).find("uid: R5VT0001\n"), std::string::npos);

    // A UID that is not on the bus exits with exit_no_token, not with a usage error.
    r = tool({"info", "--token", "R5VT0009"});
    EXPECT_EQ(r.exit_code, exit_no_token);
    EXPECT_NE(r.err.find("no token \"R5VT0009\" is attached"), std::string::npos) << r.err;
}

TEST_F(tool_test, NoTokenExitsThree) {
    token->control("unplug");
    EXPECT_EQ(ok({"list"}), "");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"info"}, {"retries"}, {"verify"}, {"read", "user"}, {"random", "8"}, {"reset", "request"}}) {
        r5::test::program_result r = tool(args, {{"R5TOOL_PIN", user_pin}});
        EXPECT_EQ(r.exit_code, exit_no_token) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("no token is attached"), std::string::npos) << r.err;
    }
    // A bus that does not exist lists nothing either.
    r5::test::program_result r = run_tool(file("no-such-bus"), {"--json", "info"});
    EXPECT_EQ(r.exit_code, exit_no_token);
    Json::Value v = parse_json(r.out);
    EXPECT_EQ(v["error"]["exitCode"].asInt(), exit_no_token);
    EXPECT_EQ(v["error"]["message"].asString(), "no token is attached");
}

TEST_F(tool_test, InfoShowsTheToken) {
    std::string out = ok({"info"});
    EXPECT_EQ(out, "uid: R5VT0001\n"
                   "kind: hid\n"
                   "firmware: 1.05\n"
                   "label: R5 Virtual Token\n"
                   "user PIN tries left: 6\n"
                   "administrator PIN tries left: 6\n");
    // The JSON form carries the same values as the text form, with the tries left as unsigned
    // numbers.
    Json::Value v = parse_json(ok({"info", "--json"}));
    EXPECT_EQ(v["uid"].asString(), "R5VT0001");
    EXPECT_EQ(v["kind"].asString(), "hid");
    EXPECT_EQ(v["firmware"].asString(), "1.05");
    EXPECT_EQ(v["label"].asString(), "R5 Virtual Token");
    EXPECT_EQ(v["userTriesLeft"].asUInt(), 6u);
    EXPECT_EQ(v["adminTriesLeft"].asUInt(), 6u);
}

class disk_tool_test : public tool_test {
protected:
    void SetUp() override {
        tool_test::SetUp();
        // The base fixture's HID token is stopped before the disk token starts on the same bus, so
        // info without --token has one token to choose.
        token.reset();
        r5::test::vtoken_options opts;
        opts.bus_dir = bus;
        // Separate state and control paths keep this token clear of the base fixture's files.
        opts.state_file = file("state-disk");
        opts.control_path = file("control-disk");
        opts.serial = "R5DISK01";
        opts.interfaces = "disk";
        token = std::make_unique<r5::test::vtoken_process>(opts);
    }
};

TEST_F(disk_tool_test, InfoNamesADiskToken) {
    std::string out = ok({"info"});
    // The disk interface is reported as kind "disk".
    EXPECT_NE(out.find("uid: R5DISK01\nkind: disk\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace r5::tooltest
