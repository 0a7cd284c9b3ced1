// Where the program lives: the directory of /proc/self/exe.
#pragma once

#include <string>

namespace r5::plugin {

// The program's directory without a trailing slash; empty when unknown.
std::string module_directory();

// The TLS certificate file beside the program.
constexpr char certificate_file_name[] = "https_ssl.dat";
std::string certificate_path();

}  // namespace r5::plugin
