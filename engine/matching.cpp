#include "halvo.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

#include "file_util.h"
#include "quote.h"

// gcc announces the address sanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define HALVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef HALVO_ADDRESS_SANITIZER
#define HALVO_ADDRESS_SANITIZER 0
#endif

namespace {

// The C library's matcher is linear in the address for short, plain
// patterns, but some inputs make it run away: back-references are
// polynomial of a degree that grows with the groups (a pattern with two of
// them takes seconds on 60 characters), intervals multiply when nested
// (three levels exhaust the memory in regcomp), deep group nesting overflows
// the stack in regcomp, and a pattern with a score of "." runs for seconds
// on a long address. A stuck filter holds the user's lock, so anything
// outside the measured safe range is evaluated in a child process with a
// time and memory limit.

// Longest address matched in this process: an SMTP path is at most 64
// characters of local part, "@" and 255 of domain.
constexpr std::size_t MaxDirectAddress = 320;
// Longest pattern matched in this process; together with the address limit
// this keeps one match well under ten milliseconds whatever the pattern.
constexpr std::size_t MaxDirectPattern = 256;
constexpr std::size_t MaxDirectGroups = 16;

// Limits of one isolated evaluation, and of all of them in one list walk.
constexpr std::chrono::milliseconds IsolatedLineLimit{2000};
constexpr std::chrono::milliseconds IsolatedWalkLimit{6000};
#if !HALVO_ADDRESS_SANITIZER
constexpr rlim_t IsolatedMemoryLimit = rlim_t{256} << 20;
#endif

enum class Outcome { NoMatch, Match, Invalid, TooCostly };

struct LineResult {
    Outcome outcome = Outcome::NoMatch;
    std::string reason;  // the C library's text for an invalid pattern
};

std::size_t CountOf(const std::string& text, const char* needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Over-approximates: a "\{" or "\1" inside brackets counts as well, which
// only sends a harmless pattern to the isolated path.
bool SafeInProcess(const std::string& pattern, const std::string& address)
{
    if (address.size() > MaxDirectAddress || pattern.size() > MaxDirectPattern)
        return false;
    if (pattern.find("\\{") != std::string::npos || CountOf(pattern, "\\(") > MaxDirectGroups)
        return false;
    for (std::size_t at = pattern.find('\\'); at != std::string::npos; at = pattern.find('\\', at + 1)) {
        if (at + 1 < pattern.size() && pattern[at + 1] >= '0' && pattern[at + 1] <= '9')
            return false;
    }
    return true;
}

// Compiles and matches once; the address may hold NUL bytes, the pattern may not.
LineResult Evaluate(const std::string& pattern, const std::string& address)
{
    LineResult verdict;
    if (pattern.find('\0') != std::string::npos) {
        verdict.outcome = Outcome::Invalid;
        verdict.reason = "NUL byte in pattern";
        return verdict;
    }

    regex_t compiled;
    const int compileStatus = ::regcomp(&compiled, pattern.c_str(), REG_ICASE);
    if (compileStatus != 0) {
        char text[256];
        ::regerror(compileStatus, &compiled, text, sizeof text);
        verdict.outcome = compileStatus == REG_ESPACE ? Outcome::TooCostly : Outcome::Invalid;
        verdict.reason = text;
        return verdict;
    }

    regmatch_t found[1];
    found[0].rm_so = 0;
    found[0].rm_eo = static_cast<regoff_t>(address.size());
    const int status = ::regexec(&compiled, address.c_str(), 1, found, REG_STARTEND);
    ::regfree(&compiled);

    if (status == 0) {
        // Leftmost-longest: a match of the whole address, if any, is the one reported.
        const bool whole = found[0].rm_so == 0 && static_cast<std::size_t>(found[0].rm_eo) == address.size();
        verdict.outcome = whole ? Outcome::Match : Outcome::NoMatch;
    } else if (status != REG_NOMATCH) {
        verdict.outcome = Outcome::TooCostly;
    }
    return verdict;
}

#if !HALVO_ADDRESS_SANITIZER
// The size of this process's address space, from /proc; 0 when unknown.
rlim_t MappedBytes()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    rlim_t pages = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<rlim_t>(text[i] - '0');
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pageSize > 0 ? pages * static_cast<rlim_t>(pageSize) : 0;
}
#endif

using Deadline = std::chrono::steady_clock::time_point;

// Moves `size` bytes over the socket before the deadline; `step(done)` makes
// one non-blocking send or receive from offset `done`. False when the peer is
// gone, the deadline passed or the call failed.
template <typename Step>
bool TransferAll(int fd, short events, std::size_t size, Deadline deadline, Step step)
{
    std::size_t done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = step(done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& data, Deadline deadline)
{
    return TransferAll(fd, POLLOUT, data.size(), deadline, [&](std::size_t done) {
        return ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

bool ReceiveAll(int fd, char* data, std::size_t size, Deadline deadline)
{
    return TransferAll(fd, POLLIN, size, deadline,
                       [&](std::size_t done) { return ::recv(fd, data + done, size - done, MSG_DONTWAIT); });
}

// The child's side of the channel, blocking: one length-prefixed pattern in,
// the outcome, a length and the reason out, until the parent closes its end.
bool ReadFully(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The text behind its length, as the channel frames both ways.
std::string Framed(const std::string& text)
{
    const std::uint64_t length = text.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

[[noreturn]] void RunIsolatedChild(int channel, const std::string& address)
{
    // Should the parent die or stop asking, the child must not run on: CPU
    // time ends it too, at the walk's budget.
    const rlim_t seconds = static_cast<rlim_t>(IsolatedWalkLimit.count() / 1000 + 1);
    const struct rlimit cpu = {seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
#if !HALVO_ADDRESS_SANITIZER
    // The address sanitizer reserves terabytes of address space up front.
    // The limit comes on top of what the process already maps (a filter
    // holding a large mail maps hundreds of megabytes), or the evaluation
    // would have no room at all.
    const rlim_t limit = MappedBytes() + IsolatedMemoryLimit;
    const struct rlimit memory = {limit, limit};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    for (;;) {
        std::uint64_t length = 0;
        if (!ReadFully(channel, reinterpret_cast<char*>(&length), sizeof length))
            break;
        std::string pattern(length, '\0');
        if (!ReadFully(channel, pattern.data(), pattern.size()))
            break;
        const LineResult verdict = Evaluate(pattern, address);
        if (WriteAll(channel, static_cast<char>(verdict.outcome) + Framed(verdict.reason)) != 0)
            break;
    }
    // No destructors, no atexit handlers: the parent's engine owns the lock file.
    ::_exit(0);
}

// Evaluates the lines that may run away in one child process per list walk,
// so that a long list of them costs one fork and not one per line. A line
// that outlasts its limit, or a child that dies, ends the child; the walk
// then stops with an error anyway.
class IsolatedMatcher {
public:
    IsolatedMatcher(const std::string& address, int lockFd) : address(address), lockFd(lockFd) {}
    ~IsolatedMatcher() { Stop(false); }
    IsolatedMatcher(const IsolatedMatcher&) = delete;
    IsolatedMatcher& operator=(const IsolatedMatcher&) = delete;

    // Anything short of a complete reply within `limit` is TooCostly; a
    // failure to start the child lands in `systemError`.
    LineResult Evaluate(const std::string& pattern, std::chrono::milliseconds limit, std::string& systemError)
    {
        LineResult verdict;
        verdict.outcome = Outcome::TooCostly;
        if (child < 0 && !Start(systemError))
            return verdict;

        const auto deadline = std::chrono::steady_clock::now() + limit;
        char outcome = 0;
        std::uint64_t reasonLength = 0;
        const bool replied =
            SendAll(channel, Framed(pattern), deadline) && ReceiveAll(channel, &outcome, 1, deadline) &&
            ReceiveAll(channel, reinterpret_cast<char*>(&reasonLength), sizeof reasonLength, deadline) &&
            reasonLength <= MaxReason && outcome >= 0 && outcome <= static_cast<char>(Outcome::TooCostly);
        if (!replied) {
            Stop(true);
            return verdict;
        }
        std::string reason(reasonLength, '\0');
        if (!ReceiveAll(channel, reason.data(), reason.size(), deadline)) {
            Stop(true);
            return verdict;
        }
        verdict.outcome = static_cast<Outcome>(outcome);
        verdict.reason = reason;
        return verdict;
    }

private:
    static constexpr std::uint64_t MaxReason = 4096;

    bool Start(std::string& systemError)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            systemError = std::string("socketpair: ") + std::strerror(errno);
            return false;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            systemError = std::string("fork: ") + std::strerror(errno);
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        if (pid == 0) {
            // The child never holds the user's lock.
            if (lockFd >= 0)
                ::close(lockFd);
            ::close(fds[0]);
            RunIsolatedChild(fds[1], address);
        }
        ::close(fds[1]);
        child = pid;
        channel = fds[0];
        return true;
    }

    // Closing the channel ends a waiting child; one still evaluating is killed.
    void Stop(bool kill)
    {
        if (child < 0)
            return;
        ::close(channel);
        channel = -1;
        if (kill)
            ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        child = -1;
    }

    const std::string address;
    const int lockFd;
    pid_t child = -1;
    int channel = -1;
};

}  // namespace

std::string Halvo::CanonicalizeEmailAddress(const std::string& sender)
{
    std::string address = sender;
    const std::size_t open = address.find('<');
    if (open != std::string::npos)
        address.erase(0, open + 1);
    const std::size_t close = address.find('>');
    if (close != std::string::npos)
        address.erase(close);
    return address;
}

bool Halvo::Match(const File& list, const std::string& sender)
{
    const std::string address = CanonicalizeEmailAddress(sender);
    bool hit = false;
    auto isolatedBudget = IsolatedWalkLimit;
    IsolatedMatcher isolated(address, lockFd);

    ForEachEntryInList(list, [&](const std::string& line) {
        LineResult verdict;
        if (SafeInProcess(line, address)) {
            verdict = Evaluate(line, address);
        } else {
            std::string systemError;
            const auto started = std::chrono::steady_clock::now();
            const auto limit = std::min(IsolatedLineLimit, isolatedBudget);
            if (limit.count() > 0)
                verdict = isolated.Evaluate(line, limit, systemError);
            else
                verdict.outcome = Outcome::TooCostly;  // the walk has used up its time
            isolatedBudget -=
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (!systemError.empty()) {
                errorText = "Can't match pattern '" + line + "' in file '" + QuotePath(GetPathFromFile(list)) +
                            "': " + systemError;
                return true;
            }
        }

        switch (verdict.outcome) {
        case Outcome::Match:
            hit = true;
            return true;
        case Outcome::NoMatch:
            return false;
        case Outcome::Invalid:
            errorText = "Invalid pattern '" + line + "' in file '" + QuotePath(GetPathFromFile(list)) + "': " +
                        verdict.reason;
            return true;
        case Outcome::TooCostly:
            errorText = "Pattern '" + line + "' in file '" + QuotePath(GetPathFromFile(list)) +
                        "' exceeds the matching limits.";
            return true;
        }
        return true;
    });
    return hit;
}
