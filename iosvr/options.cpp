// Parsing of the r5iosvr command line.
#include "iosvr/options.h"

#include <cstdlib>
#include <cstring>

#include "platform/io_service_socket.h"

namespace r5::iosvr {

const char usage_text[] =
    "usage: r5iosvr [--socket PATH] [--bus DIR]\n"
    "       r5iosvr --help | --version\n"
    "Opens disk-class R5 tokens for processes that may not open devices.\n"
    "  --socket PATH  where to listen (default $R5_IOSVR_SOCKET, else /tmp/r5-iosvr.sock)\n"
    "  --bus DIR      the virtual device bus (default $R5_VDEV_DIR)\n"
    "See r5iosvr(8).\n";

// Starts from the defaults (socket path from the platform, bus from $R5_VDEV_DIR), so command-line
// values override them, and a repeated option keeps its last value. --help and --version only set
// flags; parsing goes on, and an unknown argument after them still fails.
bool parse_options(int argc, char **argv, options *out, std::string *error) {
    *out = options{};
    out->socket_path = platform::io_service::socket_path();
    if (const char *bus = std::getenv("R5_VDEV_DIR"))
        out->bus_dir = bus;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            out->help = true;
            continue;
        }
        if (std::strcmp(arg, "--version") == 0) {
            out->version = true;
            continue;
        }
        bool is_socket = std::strcmp(arg, "--socket") == 0;
        bool is_bus = std::strcmp(arg, "--bus") == 0;
        if (!is_socket && !is_bus) {
            *error = std::string("unknown option ") + arg;
            return false;
        }
        // A value must be present and non-empty. It is taken as it stands, so "--socket --bus"
        // sets the socket path to "--bus".
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            *error = std::string(arg) + " needs a value";
            return false;
        }
        (is_socket ? out->socket_path : out->bus_dir) = argv[++i];
    }
    return true;
}

}  // namespace r5::iosvr
