// Where the web service finds its files, fixed by the environment at start.
//
// - Document root (static files): $R5_WWW_DIR when set and not empty, else
//   the built-in default, the "www" directory of the installed data
//   (R5_WWW_DEFAULT, set by the build). Never the current directory.
// - TLS certificate and key (one PEM file): $R5_CERT_FILE when set and not
//   empty, else "https_ssl.dat" beside the program (module_path.h).
// - Origin allow-list: $R5_ALLOWED_ORIGINS when set, else the file
//   "allowed-origins" in $XDG_CONFIG_HOME/r5plugin (~/.config/r5plugin
//   when XDG_CONFIG_HOME is unset).
#pragma once

#include <string>

namespace r5::plugin {

std::string document_root();
std::string certificate_file();
std::string origin_list_file();

}  // namespace r5::plugin
