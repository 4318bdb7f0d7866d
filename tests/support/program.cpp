/*
 * Starts a program with standard input from a file or an in-memory file, and standard output and
 * error into in-memory files, applying limits, identity and working directory in the child before
 * exec. RunningProgram lets a test act while the program runs: Ended polls without blocking and
 * Kill sends a signal. Wait reaps the program, killing it at the deadline, then reads both
 * outputs. Because memory files replace pipes, the program never blocks on output nobody reads.
 * RunProgram starts a program and waits for it in one call.
 */
#include "program.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace halvo_test {

namespace {

void Check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

// MFD_CLOEXEC closes these on exec, while the dup2 copies on 0, 1 and 2 stay open.
UniqueFd MemoryFile(const char* name)
{
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
    Check(fd.Get() >= 0, "memfd_create");
    return fd;
}

// pread from offset 0 ignores the file position, which the child's writes moved to the end through
// the shared descriptor.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return text;
}

std::vector<char*> NullTerminated(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The environment a child gets: ours changed by `env`.
std::vector<std::string> Environment(const ProgramOptions& options)
{
    // The sanitizer option is set before options.env is applied, so a test can still override or
    // unset LSAN_OPTIONS.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Leaks inside third-party libraries must not turn a sanitizer build's
    // exit status into a failure of the program under test.
    vars["LSAN_OPTIONS"] = std::string("print_suppressions=0:suppressions=") + HALVO_LSAN_SUPPRESSIONS;
    for (const auto& [name, value] : options.env) {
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

}  // namespace

RunningProgram::RunningProgram(const std::string& program, const ProgramOptions& options)
{
    UniqueFd inFd;
    if (!options.inputFile.empty()) {
        inFd.Reset(::open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC));
        Check(inFd.Get() >= 0, "open " + options.inputFile.string());
    } else {
        // After writing, the offset is reset to 0, because the child's descriptor 0 shares it and
        // must read from the start.
        inFd = MemoryFile("stdin");
        size_t done = 0;
        while (done < options.input.size()) {
            const ssize_t put = ::write(inFd.Get(), options.input.data() + done, options.input.size() - done);
            Check(put > 0, "write stdin");
            done += static_cast<size_t>(put);
        }
        Check(::lseek(inFd.Get(), 0, SEEK_SET) == 0, "lseek");
    }
    outFd = MemoryFile("stdout");
    errFd = MemoryFile("stderr");

    std::vector<std::string> envStrings = Environment(options);
    std::vector<char*> envp = NullTerminated(envStrings);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = NullTerminated(argStrings);

    pid = ::fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(inFd.Get(), 0);
        ::dup2(outFd.Get(), 1);
        ::dup2(errFd.Get(), 2);
        // Both signals are set explicitly because an ignored disposition survives execve, and the
        // test process may be ignoring them.
        if (options.ignoreFileSizeSignal)
            ::signal(SIGXFSZ, SIG_IGN);
        else
            ::signal(SIGXFSZ, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // Setup failures exit with 126 and a failed exec exits with 127, so the two can be told
        // apart by status.
        if (options.fileSizeLimit) {
            rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        if (options.processLimit) {
            rlimit limit{*options.processLimit, *options.processLimit};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
                ::_exit(126);
        }
        if (options.descriptorLimit) {
            // The limit counts from descriptor 0: whatever the test runner
            // handed down would take the places the program is to have.
            if (::close_range(3, ~0U, 0) != 0)
                ::_exit(126);
            // A limit of 5 allows only descriptors 0 to 4.
            rlimit limit{*options.descriptorLimit, *options.descriptorLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(126);
        }
        // Groups and gid change before uid, since they cannot change after root is given up.
        if (options.runAs && (::setgroups(0, nullptr) != 0 || ::setgid(options.runAs->gid) != 0 ||
                              ::setuid(options.runAs->uid) != 0))
            ::_exit(126);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

RunningProgram::~RunningProgram()
{
    // An unreaped child is killed and waited for, so that no zombie outlives the object.
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
}

bool RunningProgram::Ended()
{
    if (reaped)
        return true;
    // With WNOHANG, waitpid returns 0 while the program runs and leaves reaped false.
    const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid)
        reaped = true;
    return reaped;
}

void RunningProgram::Kill(int signal)
{
    // No signal is sent after the reap, since the pid may then belong to another process.
    if (!reaped)
        ::kill(pid, signal);
}

ProgramResult RunningProgram::Wait(double seconds)
{
    // The program is polled every 2 ms. Past the deadline it is killed, and timedOut records why.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!Ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ProgramResult result;
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    result.out = ReadAll(outFd.Get());
    result.err = ReadAll(errFd.Get());
    return result;
}

ProgramResult RunProgram(const std::string& program, const ProgramOptions& options, double seconds)
{
    RunningProgram running(program, options);
    return running.Wait(seconds);
}

// {"-a", "b c"} gives "[-a][b c]", so spaces and empty arguments stay visible.
std::string Describe(const std::vector<std::string>& args)
{
    std::string label;
    for (const auto& arg : args)
        label += "[" + arg + "]";
    return label;
}

}  // namespace halvo_test
