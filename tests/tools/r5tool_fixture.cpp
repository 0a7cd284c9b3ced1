/*
 * Helpers for running r5tool against virtual tokens on a private bus. run_tool starts
 * R5TOOL_BINARY as a child process with the given arguments, standard input and environment
 * overrides, and points it at a bus directory. tool_test creates a temporary directory holding a
 * bus subdirectory and one virtual token in SetUp; tool and ok run r5tool on that bus. sent,
 * was_sent and tries query the first token, or a given one, through its control channel. Hex,
 * JSON, file and shape helpers let tests compare what the tool prints.
 */
#include "r5tool_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

namespace r5::tooltest {

// The four PIN and key variables are cleared first and the caller's env is applied after them, so
// a test's value wins. An empty bus leaves R5_VDEV_DIR unset.
r5::test::program_result run_tool(const std::string &bus, const std::vector<std::string> &args,
                                  const env_map &env, const std::string &input) {
    r5::test::program_run run;
    run.args.push_back(R5TOOL_BINARY);
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.input = input;
    for (const char *name : {"R5TOOL_PIN", "R5TOOL_ADMIN_PIN", "R5TOOL_NEW_PIN", "R5TOOL_RESET_KEY"})
        run.env[name] = std::nullopt;
    run.env["R5_VDEV_DIR"] = bus.empty() ? std::nullopt : std::optional<std::string>(bus);
    for (const auto &[name, value] : env)
        run.env[name] = value;
    return r5::test::run_program(run);
}

Json::Value parse_json(const std::string &text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    bool parsed = reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    // This is a nonfatal check, so on failure the test continues with whatever value the reader
    // left.
    EXPECT_TRUE(parsed && v.isObject()) << "not one JSON object: " << errors << "\n" << text;
    return v;
}

// Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5". Empty input gives
// "".
std::string to_hex(const bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Hex is read in pairs, and a trailing odd digit is dropped because i + 1 must be inside the
// string: "abc" gives {0xab}. A pair that stoi cannot read throws std::invalid_argument.
bytes from_hex(const std::string &hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The lengths must match. A '9' in the pattern accepts any digit and every other character must
// match exactly, so "12:34" fits "99:99".
bool has_shape(const std::string &text, const std::string &pattern) {
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

// A file that cannot be opened yields an empty string, not an exception.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    // This check comes after the write, so a failed open and a failed write both throw.
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// The bus directory must exist before the token starts. extra_args is virtual, so a subclass such
// as locking_tool_test changes how the first token is personalised.
void tool_test::SetUp() {
    dir = std::make_unique<r5::test::temp_dir>("r5tool");
    bus = dir->file("bus");
    if (mkdir(bus.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the bus directory");
    r5::test::vtoken_options opts;
    opts.bus_dir = bus;
    opts.state_file = dir->file("state-first");
    opts.control_path = dir->file("control-first");
    opts.serial = serial;
    opts.extra_args = extra_args();
    token = std::make_unique<r5::test::vtoken_process>(opts);
}

// Extra tokens and the first token are stopped before the directory that holds their bus and state
// files is removed.
void tool_test::TearDown() {
    others.clear();
    token.reset();
    dir.reset();
}

r5::test::program_result tool_test::tool(const std::vector<std::string> &args, const env_map &env,
                                         const std::string &input) {
    return run_tool(bus, args, env, input);
}

// On a nonzero exit this check is nonfatal: the test continues with whatever was printed, and the
// message shows the command line and standard error.
std::string tool_test::ok(const std::vector<std::string> &args, const env_map &env,
                          const std::string &input) {
    r5::test::program_result r = tool(args, env, input);
    std::string shown;
    for (const std::string &a : args)
        shown += " " + a;
    EXPECT_EQ(r.exit_code, exit_ok) << "r5tool" << shown << "\n" << r.err;
    return r.out;
}

// State and control files are named after the serial, so each extra token needs a distinct one.
// The token lives in others until TearDown.
r5::test::vtoken_process &tool_test::add_token(const std::string &serial_text) {
    r5::test::vtoken_options opts;
    opts.bus_dir = bus;
    opts.state_file = dir->file("state-" + serial_text);
    opts.control_path = dir->file("control-" + serial_text);
    opts.serial = serial_text;
    others.push_back(std::make_unique<r5::test::vtoken_process>(opts));
    return *others.back();
}

// Keeps the first four characters of each transcript line of at least four characters and skips
// shorter lines.
std::vector<std::string> tool_test::sent() {
    std::istringstream in(token->control("transcript"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 4)
            out.push_back(line.substr(0, 4));
    return out;
}

bool tool_test::was_sent(const std::string &cla_ins) {
    for (const std::string &c : sent())
        if (c == cla_ins)
            return true;
    return false;
}

// Every non-digit becomes a space and the integers are read in order, so an answer such as "user
// 5, admin 6" gives {5, 6}.
std::vector<int> tool_test::tries(r5::test::vtoken_process &t) {
    std::string answer = t.control("tries");
    for (char &c : answer)
        if (c < '0' || c > '9')
            c = ' ';
    std::istringstream in(answer);
    std::vector<int> values;
    int v;
    while (in >> v)
        values.push_back(v);
    return values;
}

}  // namespace r5::tooltest
