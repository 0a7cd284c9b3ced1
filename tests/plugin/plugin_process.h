// Test support for R5Plugind32: runs the program as a child process with
// its own working directory, device bus, certificate, document root and
// configuration directory, and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace r5::test {

// Where the R5Plugind32 binary is (environment R5PLUGIND).
std::string plugind_binary();

// The tests' own TLS certificate (never the one a user's service serves).
std::string test_certificate();

// The source tree (for its scripts).
std::string source_dir();

struct plugin_options {
    std::string binary;             // empty: plugind_binary()
    std::vector<std::string> args;  // command-line arguments
    std::string work_dir;           // current directory of the program
    std::string bus_dir;            // R5_VDEV_DIR
    std::string output_dir;         // stdout.txt, stderr.txt; also the lock namespace and
                                    // XDG_CONFIG_HOME (no allow-list file unless a test writes one)
    std::string cert_file = test_certificate();            // R5_CERT_FILE; empty: unset (beside the program)
    std::string www_dir;                                   // R5_WWW_DIR; empty: unset (the built-in default)
    std::vector<std::pair<std::string, std::string>> env;  // further variables (win over the above)
};

class plugin_process {
public:
    explicit plugin_process(plugin_options opts);
    ~plugin_process();
    plugin_process(const plugin_process &) = delete;
    plugin_process &operator=(const plugin_process &) = delete;

    // Waits until the program has written needle to stdout (or stderr when
    // on_stderr); false when it exits first or timeout_ms passes.
    bool wait_for_output(const std::string &needle, bool on_stderr = false, int timeout_ms = 15000);
    // Waits for the program to exit; its exit code, or -1 on time-out or
    // death by a signal.
    int wait_exit(int timeout_ms = 15000);
    // Sends a signal and waits for the exit.
    int signal_and_wait(int sig);
    bool running();

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    plugin_options opts_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// A random port p in [low, high) (below the system's ephemeral ports)
// such that p and p + 10 can be bound on
// the loopback address at this moment.
int pick_port_pair(int low = 20000, int high = 32000);

struct http_response {
    bool ok = false;  // a whole response was read
    int status = 0;
    std::string head;                            // status line and headers, without the blank line
    std::map<std::string, std::string> headers;  // names in lower case
    std::string raw_body;                        // as sent
    std::string body;                            // chunked framing removed
};

// Sends raw request bytes over plain TCP to 127.0.0.1:port and reads the
// response until the server closes the connection.
http_response raw_http(int port, const std::string &request);

// Splits a response text (as read from the wire) into its parts.
http_response parse_http_response(const std::string &wire);

// A POST of "json=" + json_text with Connection: close.
std::string json_post_request(const std::string &uri, const std::string &json_text);

// POST of "json=" + json_text to uri over plain HTTP; the body of the reply.
std::string post_json(int port, const std::string &json_text, const std::string &uri = "/R5_Client");

struct tls_options {
    std::string host = "127.0.0.1";  // connected to, and the Host header unless headers name one
    std::string ca_file;             // empty: the certificate is not verified
    std::map<std::string, std::string> headers;
};

// The same over HTTPS.
http_response post_json_tls(int port, const std::string &json_text, const std::string &uri = "/R5_Client",
                            const tls_options &opts = tls_options());

// A connected TCP socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// Reads from fd until the peer closes or timeout_ms passes without data.
std::string read_until_close(int fd, int timeout_ms = 20000);

}  // namespace r5::test
