// Command line of r5iosvr: [--socket PATH] [--bus DIR], or --help / --version.
// Defaults come from $R5_IOSVR_SOCKET and $R5_VDEV_DIR.
#pragma once

#include <string>

namespace r5::iosvr {

struct options {
    std::string socket_path;
    std::string bus_dir;  // empty: no bus is consulted
    bool help = false;
    bool version = false;
};

// false with a message in *error when the command line is not understood.
bool parse_options(int argc, char **argv, options *out, std::string *error);

extern const char usage_text[];

}  // namespace r5::iosvr
