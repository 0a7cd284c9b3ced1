// Files beside the program, on every platform; module_directory() is the
// platform's (module_path_linux.cpp, platform/windows/module_path.cpp).
#include "plugin/module_path.h"

namespace r5::plugin {

std::string certificate_path() {
    std::string dir = module_directory();
    if (!dir.empty() && dir.back() == module_path_separator)
        return dir + certificate_file_name;
    return dir + module_path_separator + certificate_file_name;
}

}  // namespace r5::plugin
