// The port texts of the web service: the one taken from the command line,
// the one the supervisor listens on and the secure one derived from it.
#pragma once

#include <string>

namespace r5::plugin {

// Longest port text: it must fit a 16-byte buffer with its terminating zero.
constexpr size_t max_port_text = 15;

constexpr char default_port_text[] = "51111";     // command line too short
constexpr char supervisor_port_text[] = "51235";  // port text of 3 characters or fewer

struct command_line_result {
    bool ok = false;
    std::string port_text;  // valid when ok
    std::string error;      // message for the user when not ok
};

// The port text from the program's arguments (argv[1..argc-1]): no argument
// or one shorter than 3 characters gives "51111"; one argument of at most 15
// characters is taken unchanged; more arguments, or a longer one, are refused.
command_line_result port_text_from_arguments(int argc, const char *const *argv);

// What the supervisor listens on: the port text when it is longer than 3
// characters, else "51235".
std::string plain_port_text(const std::string &command_port_text);

// The decimal value of the port text's leading digits (as atol reads them)
// plus 10.
std::string secure_port_text(const std::string &plain_port_text);

// What a listener binds: its port text when longer than 3 characters, else
// empty (which no address accepts).
std::string listener_port_text(const std::string &given);

}  // namespace r5::plugin
