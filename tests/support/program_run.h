// Test support: runs a program to completion as a child process, with
// given standard input and environment changes, and collects its exit
// code, standard output and standard error apart. The child has no
// controlling terminal (it runs in a session of its own), so a program
// that would prompt on /dev/tty finds none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace r5::test {

struct program_result {
    int exit_code = -1;  // exit status; -1 when killed by a signal or stopped at the time limit
    std::string out;     // standard output
    std::string err;     // standard error
};

struct program_run {
    std::vector<std::string> args;                          // args[0] is the program's path
    std::string input;                                      // written to standard input, then closed
    std::map<std::string, std::optional<std::string>> env;  // set, or removed when empty
    int time_limit_ms = 60000;                              // killed after this, as a safety net
};

program_result run_program(const program_run &run);

}  // namespace r5::test
