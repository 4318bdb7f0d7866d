/*
 * Runs a program with pipes on its standard streams, writing its input and reading its output in
 * one poll loop so that neither side blocks on a full pipe. The environment is ours, edited by the
 * options, and argv and envp are pointers into string vectors that must stay alive until execve.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace halvo_test {

namespace {

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The pointers point into the strings, so the vector must not change or go away before exec uses
// them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& env,
                                          bool clearEnv)
{
    // The map sorts the names and keeps one value per name; an entry with nullopt, such as {"A",
    // nullopt}, removes A.
    std::map<std::string, std::string> vars;
    if (!clearEnv) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : vars)
        result.push_back(name + "=" + value);
    return result;
}

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options)
{
    int in[2], out[2], err[2];
    // dup2 clears close-on-exec on its copies, so only descriptors 0, 1 and 2 reach the program.
    Check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> envStrings = BuildEnvironment(options.env, options.clearEnv);
    std::vector<char*> envp = NullTerminated(envStrings);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = NullTerminated(argStrings);

    const pid_t pid = ::fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // A chdir failure exits with 127, the same status as a failed exec.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // A child that stops reading must not kill us with SIGPIPE.
    struct sigaction ignore {};
    // The previous SIGPIPE handler is restored after the child is reaped.
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    ProcessResult result;
    size_t written = 0;
    int inFd = in[1];
    // Empty input is closed at once so that the program sees end of file immediately. Otherwise
    // the write end is made non-blocking, so each write takes only what fits and the loop goes on
    // draining output.
    if (options.input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIdx = n++; }
        if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIdx = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
        // The loop ends only when both output pipes reach end of file, that is once the program
        // and every process holding those ends have closed them.
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // End of file, or a read error other than EINTR, marks the stream closed.
        auto drain = [&](int idx, int fd, bool& open, std::string& sink) {
            if (idx < 0 || fds[idx].revents == 0)
                return;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0)
                sink.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                open = false;
        };
        drain(outIdx, out[0], outOpen, result.out);
        drain(errIdx, err[0], errOpen, result.err);
        if (inIdx >= 0 && fds[inIdx].revents != 0) {
            const ssize_t put = ::write(inFd, options.input.data() + written, options.input.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            // A write error such as EPIPE, or all input written, closes standard input.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        ::close(inFd);
    ::close(out[0]);
    ::close(err[0]);

    // The child is reaped only after its output is drained, and a signal leaves status at -1.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

}  // namespace halvo_test
