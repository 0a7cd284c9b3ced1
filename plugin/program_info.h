// The web service's answers to a command line that asks about the program
// rather than runs it: --help or -h (the usage text) and --version, each as
// the only argument. Any other command line is the port text.
#pragma once

namespace r5::plugin {

// Prints the usage text or "R5Plugind32 <version>" on standard output and
// returns true when the command line asks for it; else prints nothing and
// returns false.
bool answered_info_request(int argc, const char *const *argv, const char *usage, const char *version);

}  // namespace r5::plugin
