/*
 * Runs a program as a forked child whose standard input, output and error are three pipes, and
 * feeds the input while draining both outputs in one poll loop, so that a full pipe on one side
 * cannot stall the other. After the fork the parent closes its copies of the child's ends, so
 * end-of-file on an output pipe means the child has closed it. A monotonic deadline bounds the
 * loop; when it passes the child gets SIGKILL and the exit code stays -1. The child is reaped with
 * waitpid before the result is returned.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace r5::test {

namespace {

// Monotonic clock, so a change to the wall-clock time cannot move a deadline.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A pipe: end 0 reads, end 1 writes; -1 for an end closed already.
struct pipe_pair {
    r5::platform::unique_fd end[2];
    pipe_pair() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of the executed program; the dup2 copies made for
        // descriptors 0, 1 and 2 do not carry the flag.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        end[0].reset(fds[0]);
        end[1].reset(fds[1]);
    }
    int fd(int i) const { return end[i].get(); }
    void close_end(int i) { end[i].reset(); }
};

}  // namespace

program_result run_program(const program_run &run) {
    if (run.args.empty())
        throw std::invalid_argument("run_program: no program");
    pipe_pair in, out, err;
    std::vector<char *> argv;
    for (const std::string &a : run.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();
        dup2(in.fd(0), STDIN_FILENO);
        dup2(out.fd(1), STDOUT_FILENO);
        dup2(err.fd(1), STDERR_FILENO);
        for (const auto &[name, value] : run.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // After an earlier call the test process ignores SIGPIPE, and an ignored signal stays
        // ignored across execv, so the child restores the default before exec.
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        // A failed execv shows up as exit code 127.
        _exit(127);
    }
    // Without these closes the parent's own write ends would keep the output pipes open, and the
    // loop below would never see end-of-file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // Standard input is written as the program reads it, alongside its output.
    fcntl(in.fd(1), F_SETFL, O_NONBLOCK);
    // With SIGPIPE ignored, writing to a child that has stopped reading fails with EPIPE instead
    // of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // With no input the child sees end-of-file on its first read.
    if (run.input.empty())
        in.close_end(1);

    program_result r;
    long long deadline = now_ms() + run.time_limit_ms;
    bool killed = false;
    // Only the two output pipes keep the loop going; the input pipe may be closed earlier, and it
    // may still be open when the loop ends.
    while (out.fd(0) >= 0 || err.fd(0) >= 0) {
        std::vector<pollfd> fds;
        if (in.fd(1) >= 0)
            fds.push_back({in.fd(1), POLLOUT, 0});
        if (out.fd(0) >= 0)
            fds.push_back({out.fd(0), POLLIN, 0});
        if (err.fd(0) >= 0)
            fds.push_back({err.fd(0), POLLIN, 0});
        // Example: with a 60000 ms limit and 59990 ms gone, left is 10 and poll waits at most 10
        // ms.
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // EINTR just goes round again; any other poll failure ends the loop and goes on to reap
        // the child.
        if (poll(fds.data(), fds.size(), left) < 0 && errno != EINTR)
            break;
        for (const pollfd &p : fds) {
            if (p.revents == 0)
                continue;
            if (p.fd == in.fd(1)) {
                ssize_t n = ::write(p.fd, run.input.data() + written, run.input.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                // EAGAIN means the pipe filled between poll and write, so it waits for the next
                // POLLOUT; any other error, such as EPIPE, gives up the rest of the input.
                if (n < 0 && errno != EAGAIN)
                    in.close_end(1);
                else if (written == run.input.size())
                    in.close_end(1);
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            bool is_out = p.fd == out.fd(0);
            // End-of-file or a read error closes that output, which drops it from the next poll
            // set.
            if (n <= 0) {
                (is_out ? out : err).close_end(0);
                continue;
            }
            (is_out ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    // Retries on EINTR; after a time-out this reaps the child that was just killed.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!killed && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

}  // namespace r5::test
