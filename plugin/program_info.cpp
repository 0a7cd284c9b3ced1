/*
 * Answers --help or -h with the usage text and --version with the program name and version, but
 * only when that word is the sole argument.
 */
#include "plugin/program_info.h"

#include <cstdio>
#include <cstring>

namespace r5::plugin {

bool answered_info_request(int argc, const char *const *argv, const char *usage, const char *version) {
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(usage, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("R5Plugind32 %s\n", version);
        return true;
    }
    return false;
}

}  // namespace r5::plugin
