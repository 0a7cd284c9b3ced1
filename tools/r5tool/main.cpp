// r5tool: the R5 token from the shell, on libQuibex_R5's public interface.
//
//   r5tool [--json] COMMAND [ARGUMENTS] [OPTIONS]
//   r5tool --help | --version
//
// Exit codes: failure.h. Manual: r5tool(1).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "quibex_api.h"
#include "r5_version.h"
#include "report.h"

using namespace r5tool;

namespace {

std::string main_help() {
    std::string text = "usage: r5tool [--json] COMMAND [ARGUMENTS] [OPTIONS]\n"
                       "       r5tool --help | --version\n"
                       "Use R5 tokens from the shell. 'r5tool COMMAND --help' describes a command.\n"
                       "\nCommands:\n";
    for (const command_spec &c : command_table()) {
        std::string left = "  " + std::string(c.words);
        // An empty arguments string marks a command without positional arguments, so no stray
        // space is added after its words.
        if (c.arguments[0] != '\0')
            left += " " + std::string(c.arguments);
        text += help_entry(left, c.summary, 28);
    }
    text += "\nPINs come from a file (--pin-file, --admin-pin-file, --new-pin-file), the\n"
            "environment (R5TOOL_PIN, R5TOOL_ADMIN_PIN, R5TOOL_NEW_PIN) or a prompt.\n"
            "Exit codes: 0 success, 1 refused by the token or library, 2 usage,\n"
            "3 no token, 4 wrong PIN, 5 PIN locked, 6 PIN not verified, 7 file error,\n"
            "8 bad input data. See r5tool(1).\n";
    return text;
}

std::string version_text() {
    // The extra zeroed byte keeps the text terminated even if the library fills all
    // QUIBEX_VERSION_SIZE bytes.
    char library[QUIBEX_VERSION_SIZE + 1] = {};
    QuibexGetVersion(library);
    return "r5tool " + std::string(R5_VERSION_TEXT) + " (libQuibex_R5 " + library + ")\n";
}

// The command named by the words at args[0] (and args[1]); consumed is set
// to the number of words used. Null when there is none; group is set when
// args[0] names a group of commands ("reset").
const command_spec *find_command(const std::vector<std::string> &args, size_t &consumed, std::string &group) {
    // Cleared first, so a group left over from an earlier call cannot make a failed lookup look
    // like an unknown subcommand.
    group.clear();
    for (const command_spec &c : command_table()) {
        std::string words = c.words;
        size_t space = words.find(' ');
        if (space == std::string::npos) {
            // One-word commands must equal args[0] exactly; callers make sure args is not empty.
            if (args[0] == words) {
                consumed = 1;
                return &c;
            }
            continue;
        }
        // A two-word entry whose first word matches records the group even when the second word
        // does not, and the loop goes on to the group's other entries; for "reset foo" no entry
        // matches, null is returned with group "reset", and run reports an unknown subcommand.
        if (args[0] != words.substr(0, space))
            continue;
        group = args[0];
        if (args.size() > 1 && args[1] == words.substr(space + 1)) {
            consumed = 2;
            return &c;
        }
    }
    return nullptr;
}

std::string group_help(const std::string &group) {
    std::string text = "usage: r5tool " + group + " SUBCOMMAND [OPTIONS]\n\nSubcommands:\n";
    for (const command_spec &c : command_table()) {
        std::string words = c.words;
        // The trailing space in the prefix keeps group "reset" from matching an entry such as
        // "resetall x".
        if (words.compare(0, group.size() + 1, group + " ") != 0)
            continue;
        text += help_entry("  " + words, c.summary, 28);
    }
    text += "\n'r5tool " + group + " SUBCOMMAND --help' describes a subcommand.\n";
    return text;
}

int run(std::vector<std::string> args, bool &json) {
    // Only options before the command are taken here; a lone "-" has size 1 and is treated as a
    // command word, and options after the command are left to parse_command.
    while (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
        const std::string a = args[0];
        if (a == "--help" || a == "-h") {
            std::fputs(main_help().c_str(), stdout);
            return exit_ok;
        }
        if (a == "--version") {
            std::fputs(version_text().c_str(), stdout);
            return exit_ok;
        }
        // --json is the only option accepted before the command besides --help, -h and --version.
        if (a != "--json")
            throw usage_error("unknown option " + a + "\nTry 'r5tool --help'.");
        json = true;
        args.erase(args.begin());
    }
    if (args.empty())
        throw usage_error("no command given\nTry 'r5tool --help'.");
    size_t consumed = 0;
    std::string group;
    const command_spec *spec = find_command(args, consumed, group);
    if (spec == nullptr) {
        if (!group.empty()) {
            // "r5tool reset --help" prints the group's list of subcommands instead of failing.
            if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
                std::fputs(group_help(group).c_str(), stdout);
                return exit_ok;
            }
            std::string what =
                args.size() > 1 ? "unknown subcommand \"" + args[1] + "\"" : "no subcommand given";
            throw usage_error(group + ": " + what + "\nTry 'r5tool " + group + " --help'.");
        }
        throw usage_error("unknown command \"" + args[0] + "\"\nTry 'r5tool --help'.");
    }
    // The command words are dropped so parse_command sees only the command's own arguments and
    // options.
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(consumed));
    bool help = false;
    invocation inv = parse_command(*spec, args, help);
    if (help) {
        std::fputs(command_help(*spec).c_str(), stdout);
        return exit_ok;
    }
    // JSON is on when --json came before the command or among the command's options.
    json = json || inv.flag("json");
    report out(json);
    inv.out = &out;
    int code = spec->run(inv);
    // Reached only when the command returns; when it throws, the partly filled object is never
    // printed and main reports the error instead.
    out.finish();
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    // The pre-scan finds --json anywhere, so a failure thrown before run has parsed the options,
    // such as a usage error, is still reported in JSON.
    std::vector<std::string> args(argv + 1, argv + argc);
    bool json = false;
    for (const std::string &a : args)
        if (a == "--json")
            json = true;
    try {
        return run(args, json);
    } catch (const failure &f) {
        // A new report is made here because the one in run is out of scope once the exception
        // leaves it.
        report(json).fail(f);
        return f.code();
    } catch (const std::exception &e) {
        // Any other exception, such as one from the standard library, becomes exit_failed with its
        // own message.
        report(json).fail(failure(exit_failed, e.what()));
        return exit_failed;
    }
}
