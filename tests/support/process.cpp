/*
 * Starts a program with its standard streams on pipes and serves those pipes from one poll loop
 * until both outputs are closed, the deadline passes or poll fails. Input goes out as the child
 * takes it, while output is gathered in the same passes. A descriptor set to -1 has been closed
 * and drops out of the next pass. The child is reaped last, which yields its status or signal.
 */
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace duostack::testing {

namespace {

// Monotonic, so setting the system clock cannot move a deadline.
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          const TProcessOptions& options) {
    // A child that exits before it has read all of its input must not take
    // the test process with it: the write fails instead.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    // The pointers lead into `program` and `args` themselves, which outlive the execv call; the
    // closing null ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (options.closeInput) {
            close(0);
        } else {
            dup2(in[0], 0);
        }
        // dup2 clears close-on-exec on the copy, so streams 0 to 2 survive execv while the
        // original pipe descriptors close there.
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored signal stays ignored across execv, so the default is put back for the program
        // under test.
        signal(SIGPIPE, SIG_DFL);
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
        if (!options.pathPrefix.empty()) {
            const char* path = getenv("PATH");
            // Appended, not "..." + std::string: GCC 12 at -O3 warns of an
            // overlap on that (-Wrestrict, a false positive).
            std::string joined = options.pathPrefix;
            if (path != nullptr) joined.append(":").append(path);
            setenv("PATH", joined.c_str(), 1);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The child's ends must go here: a write end left open in this process would keep read from
    // ever reporting the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    TProcessResult result;
    size_t written = 0;
    int inFd = in[1];
    if (options.closeInput || options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    // A blocking write of a large input could wait on a child that is itself waiting for its
    // output to be read.
    if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
    int outFd = out[0];
    int errFd = err[0];
    const double deadline = Now() + options.timeoutSeconds;
    char buffer[65536];
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        const double left = deadline - Now();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // The added millisecond keeps a short rest from turning into a busy loop: 0.0004 s left
        // gives 1, not 0. After EINTR the revents are still 0, so the pass does nothing.
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left * 1000) + 1) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w =
                    write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A broken pipe counts the input as fully written, so the test below closes it;
                // EAGAIN leaves the rest for a later pass.
                if (w < 0 && errno != EAGAIN) written = options.input.size();
                if (written == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                std::string& dest = fds[i].fd == outFd ? result.out : result.err;
                dest.append(buffer, static_cast<size_t>(r));
                // The last read may overshoot, so the output is cut to exactly the limit before
                // the pipe is closed.
                if (fds[i].fd == outFd && options.readLimit != 0 &&
                    result.out.size() >= options.readLimit) {
                    result.out.resize(options.readLimit);
                    close(outFd);
                    outFd = -1;
                }
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == outFd) {
                    close(outFd);
                    outFd = -1;
                } else {
                    close(errFd);
                    errFd = -1;
                }
            }
        }
    }
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal keeps status -1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace duostack::testing
