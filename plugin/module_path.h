// Where the program lives: the directory of its own file (on Linux
// /proc/self/exe, on Windows GetModuleFileNameA), and the files kept beside
// it.
#pragma once

#include <string>

namespace r5::plugin {

#ifdef _WIN32
constexpr char module_path_separator = '\\';
#else
constexpr char module_path_separator = '/';
#endif

// The program's directory without a trailing separator (on Linux "/" for the
// root directory, on Windows "C:" for the root of drive C:); empty when
// unknown.
std::string module_directory();

// The TLS certificate file beside the program.
constexpr char certificate_file_name[] = "https_ssl.dat";
std::string certificate_path();

}  // namespace r5::plugin
