// r5tool read / write of the user and secure storage areas: formats, files,
// offsets and lengths, the PIN each access needs, and input that is refused
// before anything is written.
#include <sys/stat.h>

#include "r5tool_fixture.h"

namespace r5::tooltest {
namespace {

const env_map user_env = {{"R5TOOL_PIN", user_pin}};
const env_map admin_env = {{"R5TOOL_ADMIN_PIN", admin_pin}};

struct format_case {
    const char *format;
    std::string encoded;  // "hello" in that format, as written to the input
};

TEST_F(tool_test, WritesAndReadsUserStorageInEveryFormat) {
    const format_case cases[] = {
        {"raw", "hello"},
        {"hex", "68656C6C6f\n"},      // either case, a line end
        {"base64", " aGVs\nbG8=\n"},  // white space is ignored
    };
    size_t offset = 0;
    for (const format_case &c : cases) {
        std::string name = file(std::string("in.") + c.format);
        write_file(name, c.encoded);
        std::string off = std::to_string(offset);
        EXPECT_EQ(ok({"write", "user", "--offset", off, "--input", name, "--format", c.format}, user_env),
                  "wrote 5 bytes at offset " + off + "\n")
            << c.format;
        // Read back to standard output (hex), to a file (raw), and as Base64.
        EXPECT_EQ(ok({"read", "user", "--offset", off, "--length", "5"}), "68656c6c6f\n") << c.format;
        ok({"read", "user", "--offset", off, "-n", "5", "-o", file("out")});
        EXPECT_EQ(read_file(file("out")), "hello") << c.format;
        EXPECT_EQ(ok({"read", "user", "--offset", off, "-n", "5", "-f", "base64"}), "aGVsbG8=\n");
        offset += 100;
    }
    struct stat st {};
    ASSERT_EQ(stat(file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Standard input is hex by default: what "read" prints, "write" takes.
    std::string hex = ok({"read", "user", "--length", "5"});
    EXPECT_EQ(ok({"write", "user", "--offset", "0x1000"}, user_env, hex), "wrote 5 bytes at offset 4096\n");
    EXPECT_EQ(ok({"read", "user", "--offset", "4096", "--length", "5", "--format", "raw"}), "hello");
}

TEST_F(tool_test, ReadsToTheEndOfTheArea) {
    ok({"write", "user", "--offset", "8190", "--format", "raw"}, user_env, "AB");
    EXPECT_EQ(ok({"read", "user", "--offset", "8190"}), "4142\n");
    // More than is left gives what is left; the whole area by default.
    EXPECT_EQ(ok({"read", "user", "--offset", "8188", "--length", "100"}), "00004142\n");
    EXPECT_EQ(ok({"read", "user", "--format", "raw"}).size(), 8192u);
    EXPECT_EQ(ok({"read", "user", "--offset", "8192"}), "\n");
    Json::Value v = parse_json(ok({"--json", "read", "user", "--offset", "8190", "--format", "base64"}));
    EXPECT_EQ(v["data"].asString(), "QUI=");
    EXPECT_EQ(v["length"].asUInt(), 2u);
    EXPECT_EQ(v["offset"].asUInt(), 8190u);

    r5::test::program_result r = tool({"read", "user", "--offset", "8193"});
    EXPECT_EQ(r.exit_code, exit_failed);
    EXPECT_NE(r.err.find("(status 0x0A000006)"), std::string::npos) << r.err;
}

TEST_F(tool_test, SecureStorageIsClearWithTheUserPinAndStoredWithTheAdministratorPin) {
    ok({"write", "secure", "--format", "raw"}, user_env, "secret data 16 b");
    EXPECT_EQ(ok({"read", "secure", "--length", "16", "--format", "raw"}, user_env), "secret data 16 b");
    std::string stored = ok({"read", "secure", "--admin", "--length", "16", "--format", "raw"}, admin_env);
    EXPECT_EQ(stored.size(), 16u);
    EXPECT_NE(stored, "secret data 16 b");

    // The administrator writes stored bytes back as they were.
    ok({"write", "secure", "--offset", "16", "--admin", "--format", "raw"}, admin_env, stored);
    EXPECT_EQ(ok({"read", "secure", "--offset", "16", "--length", "16", "--format", "raw"}, user_env),
              "secret data 16 b");
}

TEST_F(tool_test, WritesThatCannotBeDoneChangeNothing) {
    ok({"write", "user", "--format", "raw"}, user_env, "keep");
    ASSERT_EQ(token->control("transcript on"), "ok");
    struct refused {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        const char *message;
    };
    const refused cases[] = {
        {{"write", "user"}, "zz", exit_bad_data, "bad hex in the data from standard input: character 1"},
        {{"write", "user"}, "abc", exit_bad_data, "an odd number of hex digits"},
        {{"write", "user", "--format", "base64"}, "a$==", exit_bad_data, "bad Base64"},
        {{"write", "user", "--format", "base64"}, "abc", exit_bad_data, "not a multiple of 4"},
        {{"write", "user", "--input", "/nonexistent/data"},
         "",
         exit_file_error,
         "cannot read the data from /nonexistent/data: No such file or directory"},
    };
    for (const refused &c : cases) {
        r5::test::program_result r = tool(c.args, user_env, c.input);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(sent(), std::vector<std::string>{});

    // Too long for the area from the offset: refused before it is written.
    r5::test::program_result r =
        tool({"write", "user", "--offset", "8190", "--format", "raw"}, user_env, "XYZ");
    EXPECT_EQ(r.exit_code, exit_bad_data);
    EXPECT_NE(
        r.err.find("3 bytes do not fit the user storage at offset 8190 (2 bytes left); nothing was written"),
        std::string::npos)
        << r.err;
    // Also the administrator's write, which the library would cut.
    r = tool({"write", "secure", "--admin", "--offset", "4095", "--format", "raw"}, admin_env, "XY");
    EXPECT_EQ(r.exit_code, exit_bad_data);

    // Without the area's PIN: the token refuses, exit 4 for a wrong one.
    r = tool({"write", "user", "--format", "raw"}, {{"R5TOOL_PIN", "00000000"}}, "oops");
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    EXPECT_EQ(ok({"read", "user", "--length", "4", "--format", "raw"}), "keep");
    EXPECT_EQ(ok({"read", "user", "--offset", "8190", "--format", "raw"}), std::string(2, '\0'));

    // An output file that cannot be written.
    r = tool({"read", "user", "-n", "4", "-o", file("no-such-dir/out")});
    EXPECT_EQ(r.exit_code, exit_file_error);
    EXPECT_NE(r.err.find("cannot write " + file("no-such-dir/out")), std::string::npos) << r.err;
}

}  // namespace
}  // namespace r5::tooltest
