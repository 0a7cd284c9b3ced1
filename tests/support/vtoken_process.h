// Test support: runs the virtual token r5vtoken as a child process.
//
// Offers vtoken_process (start, stop, restart, SIGKILL and control-socket
// access for one token process), run_vtoken (run the program to completion and
// collect its exit status and output) and, from temp_dir.h, private
// directories. The binary's path comes from the
// environment variable R5VTOKEN.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace r5::test {

// Where the r5vtoken binary is (environment R5VTOKEN); throws when unset.
std::string vtoken_binary();

// Socket file names on the bus, as the token creates them.
std::string hid_socket_name(const std::string &serial);
std::string disk_socket_name(const std::string &serial);

struct vtoken_options {
    std::string bus_dir;       // empty: a private directory of the process object
    std::string state_file;    // empty: "state" in a private directory
    std::string control_path;  // empty: "control.sock" in a private directory
    std::string serial = "R5VT0001";
    std::string interfaces = "hid";  // comma list: hid, hid-whole, hid-feature, disk
    unsigned report_interval_us = 0;
    std::vector<std::string> extra_args;  // personalisation options and the like
};

class vtoken_process {
public:
    // Starts the token and waits until its interface and control sockets
    // accept connections; throws std::runtime_error when it does not come up.
    explicit vtoken_process(vtoken_options opts = {});
    ~vtoken_process();
    vtoken_process(const vtoken_process &) = delete;
    vtoken_process &operator=(const vtoken_process &) = delete;

    // SIGTERM and wait; returns the exit status as waitpid gives it
    // (-1 when it was not running).
    int stop();
    // SIGKILL and wait: the process gets no chance to tidy up.
    void kill9();
    // Stop (if running) and start again with the same options.
    void restart();
    // Start when stopped.
    void start();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends one line to the control socket and returns the answer line
    // without its line end. "transcript" (the dump) returns every recorded
    // command, one hex line each, joined by '\n' (empty when none).
    // Throws on a transport failure.
    std::string control(const std::string &line);

    const vtoken_options &options() const { return opts_; }
    const std::string &bus_dir() const { return opts_.bus_dir; }
    const std::string &state_file() const { return opts_.state_file; }
    // Full paths of the interface sockets.
    std::string hid_path() const;
    std::string disk_path() const;
    std::vector<std::string> socket_paths() const;
    std::vector<std::string> arguments() const;

private:
    void wait_ready();

    vtoken_options opts_;
    std::string private_dir_;
    pid_t pid_ = -1;
};

struct run_result {
    int exit_code = -1;  // exit status, or -1 when killed by a signal / timed out
    std::string output;  // standard output and standard error together
};

// Runs r5vtoken with these arguments until it exits (killed after
// timeout_ms) and returns its status and output.
run_result run_vtoken(const std::vector<std::string> &args, int timeout_ms = 10000);

}  // namespace r5::test
