// Parsing of the r5iosvr command line.
#include "iosvr/options.h"

#include <cstdlib>
#include <cstring>

#include "device/rpc_client.h"

namespace r5::iosvr {

const char usage_text[] = "usage: r5iosvr [--socket PATH] [--bus DIR]\n";

bool parse_options(int argc, char **argv, options *out, std::string *error) {
    *out = options{};
    out->socket_path = rpc::socket_path();
    if (const char *bus = std::getenv("R5_VDEV_DIR"))
        out->bus_dir = bus;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            out->help = true;
            continue;
        }
        bool is_socket = std::strcmp(arg, "--socket") == 0;
        bool is_bus = std::strcmp(arg, "--bus") == 0;
        if (!is_socket && !is_bus) {
            *error = std::string("unknown option ") + arg;
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            *error = std::string(arg) + " needs a value";
            return false;
        }
        (is_socket ? out->socket_path : out->bus_dir) = argv[++i];
    }
    return true;
}

}  // namespace r5::iosvr
