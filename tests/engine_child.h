#pragma once

// Helpers for tests that build engines. An engine changes the working
// directory, takes a lock for the whole process and reads USER, so each one is
// built in a forked child; the child reports back through a pipe.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "halvo.h"

// Reaches the engine's private fields and lock operations.
class HalvoTestPeer {
public:
    static const std::filesystem::path& HalvoDir(Halvo& h) { return h.halvoDir; }
    static const std::filesystem::path& ListsDir(Halvo& h) { return h.listsDir; }
    static const std::filesystem::path& BounceList(Halvo& h) { return h.bounceListFile; }
    static const std::filesystem::path& BlackList(Halvo& h) { return h.blackListFile; }
    static const std::filesystem::path& WhiteList(Halvo& h) { return h.whiteListFile; }
    static const std::filesystem::path& Maildir(Halvo& h) { return h.maildirPath; }
    static const std::filesystem::path& LockFile(Halvo& h) { return h.lockFilePath; }
    static int LockFd(Halvo& h) { return h.lockFd.Get(); }
    static int TryGetLock(Halvo& h, const std::filesystem::path& p) { return h.TryGetLock(p); }
    static void ReleaseLock(Halvo& h) { h.ReleaseLock(); }
    // Leaves the engine as a list walk leaves it that failed for a passing
    // reason or, with `passing` false, for a lasting one.
    static void FailList(Halvo& h, const std::string& text, bool passing)
    {
        h.errorText = text;
        h.listFailure = passing ? Halvo::ListFailure::Passing : Halvo::ListFailure::Lasting;
    }
    // 0 none, 1 lasting, 2 passing.
    static int ListFailureOf(Halvo& h) { return static_cast<int>(h.listFailure); }
};

namespace halvo_test {

// A forked process running `body`, with a message pipe each way.
class Child {
public:
    explicit Child(const std::function<void(Child&)>& body)
    {
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        pid = ::fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int status = 0;
            try {
                body(*this);
            } catch (const std::exception& e) {
                Send(std::string("exception: ") + e.what());
                status = 2;
            }
            ::_exit(status);
        }
        ::close(up[1]);
        ::close(down[0]);
    }

    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
        ::close(up[0]);
        ::close(down[1]);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Child side: one message to the parent.
    void Send(const std::string& text)
    {
        const std::uint32_t size = text.size();
        WriteAll(up[1], &size, sizeof size);
        WriteAll(up[1], text.data(), text.size());
    }

    // Child side: blocks until the parent calls Release.
    void AwaitParent()
    {
        char c;
        while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
        }
    }

    // Parent side: the next message, or nothing when none comes in time or
    // the child has ended.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        pollfd p{up[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        std::uint32_t size = 0;
        if (!ReadAll(up[0], &size, sizeof size))
            return std::nullopt;
        std::string text(size, '\0');
        if (!ReadAll(up[0], text.data(), size))
            return std::nullopt;
        return text;
    }

    void Release()
    {
        WriteAll(down[1], "g", 1);
    }

    // Exit status, or 128 + signal; a child still running after `timeout`
    // is killed, so that a hung engine fails the test instead of hanging it.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        if (pid <= 0)
            return exitStatus;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid = -1;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus;
    }

private:
    static void WriteAll(int fd, const void* data, size_t size)
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            size -= n;
        }
    }

    static bool ReadAll(int fd, void* data, size_t size)
    {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::read(fd, p, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            size -= n;
        }
        return true;
    }

    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    pid_t pid = -1;
    int exitStatus = -1;
};

inline void SetUser(const std::optional<std::string>& user)
{
    if (user)
        ::setenv("USER", user->c_str(), 1);
    else
        ::unsetenv("USER");
}

inline std::string CurrentDir()
{
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

// Permission bits and type of a path (lstat), or -1 when it is missing.
inline long ModeOf(const std::filesystem::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_mode) : -1;
}

inline bool Missing(const std::filesystem::path& p)
{
    return ModeOf(p) == -1;
}

inline std::filesystem::path LockPathFor(const std::string& userWord)
{
    return "/tmp/halvo.lock." + userWord;
}

// Child side: as root, hands `tree` to the given account and takes on its
// identity, so that permission checks apply; a no-op for other users.
inline void BecomeAccount(const std::filesystem::path& tree, uid_t uid = 65534, gid_t gid = 65534)
{
    if (::geteuid() != 0)
        return;
    std::error_code ec;
    if (::lchown(tree.c_str(), uid, gid) != 0)
        throw std::runtime_error("lchown failed");
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0)
            throw std::runtime_error("lchown failed");
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        throw std::runtime_error("cannot switch account");
}

}  // namespace halvo_test
