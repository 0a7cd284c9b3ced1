// The shape of r5tool's command line: every command is a row of a table
// (its words, its arguments, its options with their help), and the same
// table parses the arguments and writes the command's --help.
//
//   r5tool [--json] COMMAND [ARGUMENTS] [OPTIONS]
//
// Options take "--name VALUE", "--name=VALUE" or, when they have a letter,
// "-x VALUE"; "--" ends the options. --json and --help are accepted by
// every command.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace r5tool {

class report;

struct option_spec {
    const char *name;   // long name, without "--"
    char letter;        // short form, 0 when none
    const char *value;  // placeholder of its value; null for a flag
    const char *help;
};

struct invocation;

struct command_spec {
    const char *words;      // "read", "reset request"
    const char *arguments;  // synopsis of the positional arguments, "" when none
    size_t min_arguments;
    size_t max_arguments;
    const char *summary;  // one line
    const char *details;  // more lines for --help, "" when none
    std::vector<option_spec> options;
    int (*run)(const invocation &inv);
};

struct invocation {
    const command_spec *command = nullptr;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    report *out = nullptr;

    bool flag(const std::string &name) const { return flags.count(name) != 0; }
    // The option's value, or null when it was not given.
    const std::string *value(const std::string &name) const;
    // The option's value, or fallback.
    std::string value_or(const std::string &name, const std::string &fallback) const;
    // A number option: decimal or 0x hexadecimal, within [min, max];
    // fallback when absent; exit_usage when malformed or out of range.
    uint32_t number(const std::string &name, uint32_t fallback, uint32_t min, uint32_t max) const;
    // Standard input can feed one thing only: exit_usage when the data
    // source and a PIN file (or two PIN files) are both "-".
    void check_one_stdin(const std::string &data_source) const;
};

// Strict unsigned number: decimal, or hexadecimal after "0x"; false when
// malformed or above max.
bool parse_number(const std::string &text, uint64_t max, uint64_t &out);

// Parses the arguments that follow the command's words. Sets help when
// --help or -h was given (nothing else is then checked). exit_usage with a
// message for an unknown option, a missing value or a wrong number of
// arguments.
invocation parse_command(const command_spec &spec, const std::vector<std::string> &args, bool &help);

// The --help text of a command.
std::string command_help(const command_spec &spec);

// One entry of a help list: left (the option or command) in a column of
// width, text wrapped at 79 columns and indented under itself.
std::string help_entry(const std::string &left, const std::string &text, size_t width);

}  // namespace r5tool
