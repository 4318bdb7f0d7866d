#include "halvo.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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
constexpr rlim_t IsolatedMemoryLimit = rlim_t{256} << 20;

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

[[noreturn]] void RunIsolatedChild(int out, const std::string& pattern, const std::string& address)
{
    // Should the parent die, the child must not run on: CPU time ends it too.
    const rlim_t seconds = static_cast<rlim_t>(IsolatedLineLimit.count() / 1000 + 1);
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
    const LineResult verdict = Evaluate(pattern, address);
    std::string reply(1, static_cast<char>('0' + static_cast<int>(verdict.outcome)));
    reply += verdict.reason;
    const char* data = reply.data();
    std::size_t left = reply.size();
    while (left > 0) {
        const ssize_t n = ::write(out, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // No destructors, no atexit handlers: the parent's engine owns the lock file.
    ::_exit(0);
}

// Runs Evaluate in a child process that is killed when it outlasts `limit`.
// Anything short of a complete reply (a crash, the time limit) is TooCostly.
// The child closes `lockFd` at once, so that it never holds the user's lock.
LineResult EvaluateIsolated(const std::string& pattern, const std::string& address, std::chrono::milliseconds limit,
                         int lockFd, std::string& systemError)
{
    LineResult verdict;
    verdict.outcome = Outcome::TooCostly;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        systemError = std::string("pipe: ") + std::strerror(errno);
        return verdict;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        systemError = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return verdict;
    }
    if (child == 0) {
        if (lockFd >= 0)
            ::close(lockFd);
        ::close(fds[0]);
        RunIsolatedChild(fds[1], pattern, address);
    }
    ::close(fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string reply;
    bool complete = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    if (!complete)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    const bool exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (complete && exitedCleanly && !reply.empty() && reply[0] >= '0' && reply[0] <= '3') {
        verdict.outcome = static_cast<Outcome>(reply[0] - '0');
        verdict.reason = reply.substr(1);
    }
    return verdict;
}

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

    ForEachEntryInList(list, [&](const std::string& line) {
        LineResult verdict;
        if (SafeInProcess(line, address)) {
            verdict = Evaluate(line, address);
        } else {
            std::string systemError;
            const auto started = std::chrono::steady_clock::now();
            const auto limit = std::min(IsolatedLineLimit, isolatedBudget);
            if (limit.count() > 0)
                verdict = EvaluateIsolated(line, address, limit, lockFd, systemError);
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
