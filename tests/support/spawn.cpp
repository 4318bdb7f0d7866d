/*
 * Starts a test program as a child whose standard streams are anonymous memory files, and lets the
 * caller poll, signal or wait for it with a deadline. Everything is prepared before fork, so the
 * child only rewires descriptors, resets signals, sets limits and ids, and execs. The reaped flag
 * keeps Wait, Ended and the destructor from collecting the child twice; Wait then reads the
 * captured output.
 */
#include "spawn.h"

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

namespace halvo_test {

namespace {

void Check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Close-on-exec keeps these descriptors out of the executed program; only the copies made onto 0,
// 1 and 2 in the child survive exec.
int MemoryFile(const char* name)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    Check(fd >= 0, "memfd_create");
    return fd;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[65536];
    // Reads with pread from offset zero, because the child's writes moved the shared file offset
    // to the end of its output.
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

std::vector<std::string> Environment(const SpawnOptions& options)
{
    // Leaks inside third-party libraries must not turn a sanitizer build's
    // exit status into a failure of the program under test.
    std::map<std::string, std::optional<std::string>> env = options.env;
    if (env.count("LSAN_OPTIONS") == 0)
        env["LSAN_OPTIONS"] = std::string("print_suppressions=0:suppressions=") + HALVO_LSAN_SUPPRESSIONS;
    return BuildEnvironment(env, false);
}

}  // namespace

Child::Child(const std::string& program, const SpawnOptions& options)
{
    int inFd = -1;
    if (!options.inputFile.empty()) {
        inFd = ::open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
        Check(inFd >= 0, "open " + options.inputFile.string());
    } else {
        inFd = MemoryFile("stdin");
        size_t done = 0;
        while (done < options.input.size()) {
            const ssize_t put = ::write(inFd, options.input.data() + done, options.input.size() - done);
            Check(put > 0, "write stdin");
            done += static_cast<size_t>(put);
        }
        // The child shares this file offset, so it must be rewound or the child would read
        // nothing.
        Check(::lseek(inFd, 0, SEEK_SET) == 0, "lseek");
    }
    outFd = MemoryFile("stdout");
    errFd = MemoryFile("stderr");

    std::vector<std::string> envStrings = Environment(options);
    std::vector<char*> envp = NullTerminated(envStrings);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = NullTerminated(argStrings);

    pid = ::fork();
    if (pid < 0) {
        ::close(inFd);
        Check(false, "fork");
    }
    if (pid == 0) {
        ::dup2(inFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Ignored dispositions survive exec, so both signals are set explicitly rather than
        // inherited; with SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of
        // killing the child.
        if (options.ignoreFileSizeSignal)
            ::signal(SIGXFSZ, SIG_IGN);
        else
            ::signal(SIGXFSZ, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        if (options.fileSizeLimit) {
            // Soft and hard limits are equal so the child cannot raise the limit again; exit 126
            // marks a setup failure, apart from 127 when execve fails.
            rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        if (options.processLimit) {
            rlimit limit{*options.processLimit, *options.processLimit};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
                ::_exit(126);
        }
        if (options.runAs) {
            const gid_t group = static_cast<gid_t>(*options.runAs);
            // Supplementary groups go first because once setuid gives up root, setgroups and
            // setgid would no longer be permitted.
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.runAs) != 0)
                ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(inFd);
}

Child::~Child()
{
    // Kills and reaps an unwaited child so no zombie outlives the object; EINTR restarts the
    // blocking wait.
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(outFd);
    ::close(errFd);
}

bool Child::Ended()
{
    if (reaped)
        return true;
    const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid)
        reaped = true;
    return reaped;
}

void Child::Kill(int signal)
{
    // After reaping, the pid may belong to an unrelated process, so no signal is sent.
    if (!reaped)
        ::kill(pid, signal);
}

ProcessResult Child::Wait(double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Polls every 2 ms; past the deadline the child is killed and reaped with a blocking wait, so
    // wstatus then reports SIGKILL.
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
    ProcessResult result;
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    result.out = ReadAll(outFd);
    result.err = ReadAll(errFd);
    return result;
}

ProcessResult RunChild(const std::string& program, const SpawnOptions& options, double seconds)
{
    Child child(program, options);
    return child.Wait(seconds);
}

}  // namespace halvo_test
