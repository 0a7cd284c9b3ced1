// The command line of r5vtoken: where it keeps its state, where it shows
// itself, the link model and the personalisation of a new token.
#pragma once

#include "interfaces.h"
#include "token_state.h"

#include <string>
#include <vector>

namespace r5::vtoken {

struct options {
    std::string state_file;
    std::string bus_dir;
    std::string control_path;
    std::vector<interface_kind> interfaces{interface_kind::hid};
    unsigned report_interval_us = 0;
    bool serial_given = false;
    personalisation person = default_personalisation();
    bool help = false;
    bool version = false;
};

// Parses argv; false with a message on a bad command line.
bool parse_options(int argc, char **argv, options &out, std::string &error);

const char *usage_text();

}  // namespace r5::vtoken
