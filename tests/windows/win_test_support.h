// Small helpers for the Windows tests: environment changes that child
// processes inherit, unique object names, and Wine's own path conversion.
#pragma once

#include <windows.h>

#include <string>

namespace r5::wintest {

// Sets (value non-null) or removes a variable in both the C runtime's and
// the process's environment, so that getenv() and child processes see it.
void set_env(const char *name, const char *value);

// A name no other test process uses: prefix, this process's id and a count.
std::string unique_name(const std::string &prefix);

// The DOS form of a Unix path when running under Wine ("Z:\\work\\..."),
// or empty when not under Wine or the path cannot be converted.
std::string wine_dos_path(const std::string &unix_path);

// Stops the process with exit code 9 and waits for it to end.
void kill_process(HANDLE process);

}  // namespace r5::wintest
