#include "plugin/port_text.h"

#include <cstdlib>

namespace r5::plugin {

command_line_result port_text_from_arguments(int argc, const char *const *argv) {
    command_line_result r;
    if (argc > 2) {
        r.error = "expected at most one argument, the port text";
        return r;
    }
    std::string text = (argc == 2 && argv[1] != nullptr) ? argv[1] : "";
    if (text.size() > max_port_text) {
        r.error = "the port text \"" + text + "\" is longer than 15 characters";
        return r;
    }
    if (text.size() < 3)
        text = default_port_text;
    r.ok = true;
    r.port_text = text;
    return r;
}

std::string plain_port_text(const std::string &command_port_text) {
    if (command_port_text.size() > 3)
        return command_port_text;
    return supervisor_port_text;
}

std::string secure_port_text(const std::string &plain) {
    // atol: leading white space, an optional sign, then digits. The text is
    // at most 15 characters, so the value fits a long long.
    long long value = std::atoll(plain.c_str());
    return std::to_string(value + 10);
}

std::string listener_port_text(const std::string &given) {
    if (given.size() > 3)
        return given;
    return std::string();
}

}  // namespace r5::plugin
