#pragma once

// A home directory laid out by hand the way the engine and the filter leave
// it: the per-user tree, the Maildir with its ".Pending" folder, deferred
// mails and the pending log.

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace pending_test {

namespace fs = std::filesystem;

class PendingHome {
public:
    PendingHome()
        : home(dir.Path() / "home"),
          halvoDir(home / ".halvo"),
          pendingNew(home / "Maildir" / ".Pending" / "new"),
          pendingCur(home / "Maildir" / ".Pending" / "cur"),
          log(halvoDir / "pending.log")
    {
        fs::create_directories(halvoDir / "lists");
        for (const char* name : {"lists/whitelist", "lists/blacklist", "lists/bouncelist", "incoming.log"})
            halvo_test::WriteFile(halvoDir / name, "");
        for (const char* sub : {"cur", "new", "tmp", ".Pending/cur", ".Pending/new", ".Pending/tmp"})
            fs::create_directories(home / "Maildir" / sub);
    }

    // A mail file: the header lines as given, an empty line and a body.
    void AddMail(const fs::path& folder, const std::string& name, const std::string& header) const
    {
        halvo_test::WriteFile(folder / name, header + "\n\nBody line.\nSubject: not a header\n");
    }

    void SetLog(const std::string& content) const { halvo_test::WriteFile(log, content); }
    std::string Log() const { return halvo_test::ReadFile(log); }
    bool LogExists() const { return fs::exists(fs::symlink_status(log)); }

    halvo_test::TempDir dir;
    fs::path home;
    fs::path halvoDir;
    fs::path pendingNew;
    fs::path pendingCur;
    fs::path log;
};

// A typical header with every field the report knows.
inline std::string FullHeader(const std::string& tag)
{
    return "Return-Path: <r-" + tag + "@example.org>\n"
           "Date: Mon, 7 Dec 2026 10:00:00 +0000\n"
           "From: Sender " + tag + " <" + tag + "@example.org>\n"
           "Message-ID: <" + tag + "@id.example.org>\n"
           "Subject: Subject " + tag + "\n"
           "X-Other: ignored";
}

// A readable trace label for an argument or option list: [-m][-f]...
inline std::string Describe(const std::vector<std::string>& args)
{
    std::string label;
    for (const auto& arg : args)
        label += "[" + arg + "]";
    return label;
}

inline bool IsRoot()
{
    return ::geteuid() == 0;
}

// Runs `body` in a child process and returns its exit status (or 128 + the
// signal). With `asNobody` and when root, the child first gives up root for
// the account "nobody" (after `tree` is handed to it), so that permission
// checks apply as they would to an ordinary user. `fileSizeLimit`, when not 0,
// caps the size of files the child may write.
inline int InChild(const std::function<int()>& body, bool asNobody = false, const fs::path& tree = {},
                   rlim_t fileSizeLimit = 0)
{
    if (asNobody && IsRoot() && !tree.empty()) {
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            (void)::lchown(entry.path().c_str(), 65534, 65534);
        (void)::lchown(tree.c_str(), 65534, 65534);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (asNobody && IsRoot() && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(120);
        if (fileSizeLimit != 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(121);
        }
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pending_test
