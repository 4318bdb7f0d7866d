/*
 * Forks a child that runs a test body, with one pipe carrying length-prefixed messages up from the
 * child and another carrying a release byte down from the parent. The constructor makes both pipes
 * before the fork so each side inherits all four ends, then each side drops the two it does not
 * use. In the child, Prepare may switch to an unprivileged account and cap file sizes before the
 * body runs, and an exception becomes a message and exit status 2. The parent reads with Receive,
 * unblocks AwaitParent with Release and reaps with Wait; InChild wraps this for a single report.
 */
#include "forked_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace fs = std::filesystem;

namespace halvo_test {

namespace {

// A pipe as two owned ends.
void MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int ends[2];
    // O_CLOEXEC keeps these ends out of any program that a later exec starts.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
}

bool ReadExactly(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 means the writer closed before all bytes came, so a short message counts as
        // a failure rather than partial data.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Prepare(const ChildOptions& options)
{
    if (options.unprivileged)
        BecomeAccount(options.tree);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child; soft and hard limits are set to the same value.
    if (options.fileSizeLimit != 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            throw std::runtime_error(std::string("setrlimit RLIMIT_FSIZE: ") + std::strerror(errno));
    }
}

}  // namespace

ForkedChild::ForkedChild(const std::function<void(ForkedChild&)>& body, const ChildOptions& options)
{
    MakePipe(upRead, upWrite);
    MakePipe(downRead, downWrite);
    pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        upRead.Reset();
        downWrite.Reset();
        // Status stays 0 when the body returns normally; _exit below skips the static destructors
        // and stdio flushes inherited from the test process.
        int status = 0;
        try {
            Prepare(options);
            body(*this);
        } catch (const std::exception& e) {
            Send(std::string("exception: ") + e.what());
            status = 2;
        }
        ::_exit(status);
    }
    upWrite.Reset();
    downRead.Reset();
}

ForkedChild::~ForkedChild()
{
    // A child still running when the object goes is killed first, so that the blocking reap in
    // Wait cannot hang.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        Wait();
    }
}

void ForkedChild::Send(const std::string& text)
{
    // A 4-byte length in host byte order precedes the text, so "ok" goes as the size 2 and then
    // the two bytes; Receive reads back the same layout.
    const std::uint32_t size = static_cast<std::uint32_t>(text.size());
    ::WriteAll(upWrite.Get(), reinterpret_cast<const char*>(&size), sizeof size);
    ::WriteAll(upWrite.Get(), text);
}

void ForkedChild::AwaitParent()
{
    char c;
    // Any byte, or end of file once every write end is closed, ends the wait.
    while (::read(downRead.Get(), &c, 1) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> ForkedChild::Receive(std::chrono::milliseconds timeout)
{
    pollfd p{upRead.Get(), POLLIN, 0};
    // poll gives 0 on timeout and a negative value on error, and both yield nullopt; only the
    // first byte's arrival is bounded by the timeout, and the rest of the message is read
    // blocking. A child that has ended also wakes poll, and ReadExactly then fails.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    std::uint32_t size = 0;
    if (!ReadExactly(upRead.Get(), &size, sizeof size))
        return std::nullopt;
    std::string text(size, '\0');
    if (!ReadExactly(upRead.Get(), text.data(), size))
        return std::nullopt;
    return text;
}

void ForkedChild::Release()
{
    ::WriteAll(downWrite.Get(), "g", 1);
}

int ForkedChild::Wait(std::chrono::milliseconds timeout)
{
    if (pid <= 0)
        return exitStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        // The loop checks every 10 ms and, after the deadline, kills and reaps with a blocking
        // wait.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    // With pid at -1, later calls and the destructor return the cached status. A child killed by
    // SIGKILL (9) gives 128 + 9 = 137.
    pid = -1;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus;
}

std::string InChild(const std::function<std::string()>& body, const ChildOptions& options,
                    std::chrono::milliseconds timeout)
{
    // The body's return value is the only message, and an empty string means success.
    ForkedChild child([&](ForkedChild& c) { c.Send(body()); }, options);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> failure = child.Receive(timeout);
    // A hung body fails the test instead of hanging it; the child is killed.
    if (!failure && std::chrono::steady_clock::now() - start >= timeout)
        return "the child did not finish within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
    // Wait also reaps a child that ended without a report, such as one killed by a signal.
    const int status = child.Wait();
    if (!failure)
        return "the child ended with status " + std::to_string(status) + " and no report";
    // An empty report with a non-zero status means the child failed after sending, for instance in
    // exit handling.
    if (failure->empty() && status != 0)
        return "the child reported success but ended with status " + std::to_string(status);
    return *failure;
}

void BecomeAccount(const fs::path& tree, uid_t uid, gid_t gid)
{
    // Only root can hand files over and change identity, so other users keep their own.
    if (::geteuid() != 0)
        return;
    const auto handOver = [&](const fs::path& p) {
        if (::lchown(p.c_str(), uid, gid) != 0)
            throw std::runtime_error("lchown " + p.string() + ": " + std::strerror(errno));
    };
    if (!tree.empty()) {
        // lchown changes symbolic links themselves, not their targets.
        handOver(tree);
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            handOver(entry.path());
    }
    // Groups and gid must change before uid, since once root is given up they can no longer be
    // changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        throw std::runtime_error(std::string("cannot switch to account ") + std::to_string(uid) + ": " +
                                 std::strerror(errno));
}

}  // namespace halvo_test
