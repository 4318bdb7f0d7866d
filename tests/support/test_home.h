#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program.h"
#include "temp_dir.h"

namespace halvo_test {

// The three address lists of a home, one pattern per line.
struct Lists {
    std::string bounce;
    std::string black;
    std::string white;
};

// Which part of a home is laid out by hand, the way the engine and the
// filter leave it; the rest is left to the engine.
enum class HomeTree {
    None,     // an empty home
    PerUser,  // the per-user tree with the lists and the incoming log
    Full,     // also the Maildir with its ".Pending" folder
};

// A temporary home for one test. It sets a USER of its own for the engines
// this process builds (the engine takes its lock file's name from USER) and
// puts the old value back at the end; programs get HOME and USER from
// Environment().
class TestHome {
public:
    explicit TestHome(HomeTree tree = HomeTree::None, const Lists& lists = {});
    // A home at a given, existing directory (for instance on a small file system).
    TestHome(const std::filesystem::path& dir, HomeTree tree, const Lists& lists = {});
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    // The temporary directory that holds the home (the home itself when given).
    const std::filesystem::path& Root() const { return root; }
    const std::filesystem::path& Home() const { return home; }
    const std::string& User() const { return user; }
    std::filesystem::path PerUser() const { return home / ".halvo"; }
    std::filesystem::path ListFile(const std::string& name) const { return PerUser() / "lists" / name; }
    std::filesystem::path IncomingLog() const { return PerUser() / "incoming.log"; }
    std::filesystem::path PendingLog() const { return PerUser() / "pending.log"; }
    std::filesystem::path Maildir() const { return home / "Maildir"; }
    std::filesystem::path Inbox() const { return Maildir(); }
    std::filesystem::path Pending() const { return Maildir() / ".Pending"; }
    std::filesystem::path PendingNew() const { return Pending() / "new"; }
    std::filesystem::path PendingCur() const { return Pending() / "cur"; }

    // A mail file: the header lines as given, an empty line and a body.
    void AddMail(const std::filesystem::path& folder, const std::string& name, const std::string& header) const;
    // Two deferred mails and their log lines: PendingMailA in "new" with a
    // FullHeader("a"), PendingMailB moved to "cur" under a longer name by a
    // mail reader, its header without Return-Path and Message-ID.
    void AddTwoPendingMails() const;
    void SetPendingLog(const std::string& content) const { WriteFile(PendingLog(), content); }
    std::string PendingLogText() const { return ReadFile(PendingLog()); }
    bool PendingLogExists() const;

    // HOME and USER for a program run on this home.
    std::map<std::string, std::optional<std::string>> Environment() const;
    // Options that run a program on the mail for this home, under `user`.
    ProgramOptions Options(const std::string& mail, const std::string& user) const;
    // Runs `program` on the mail for this home, to its end.
    ProgramResult Run(const std::string& program, const std::string& mail, const std::string& user,
                      ProgramOptions options = {}) const;
#ifdef HALVO_FILTER_BIN
    // Runs halvo-filter on the mail for this home, to its end.
    ProgramResult Filter(const std::string& mail, const std::string& user, ProgramOptions options = {}) const
    {
        return Run(HALVO_FILTER_BIN, mail, user, std::move(options));
    }
#endif

private:
    void Populate(HomeTree tree, const Lists& lists);

    std::unique_ptr<TempDir> owned;
    std::filesystem::path root;
    std::filesystem::path home;
    std::string user;
    std::optional<std::string> previousUser;
};

// Sets USER for the engines this process builds; nullopt unsets it.
void SetUser(const std::optional<std::string>& user);

// One record of the incoming log.
struct Record {
    std::string date;
    std::string from;
    std::string subject;
    std::string status;
};

// Splits an incoming log into its five-line records. Fails on anything that is
// not a sequence of whole records: a cut record, a stray line, lines out of order.
::testing::AssertionResult SplitRecords(const std::string& log, std::vector<Record>* records);

// Maps file name to content for every file of a Maildir folder's "new" (or of
// the given subfolder).
std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder, const std::string& sub = "new");

// A mail made of header lines (each without its line end) and a body, joined
// with the given line end.
std::string MakeMail(const std::vector<std::string>& header, const std::string& body,
                     const std::string& lineEnd = "\n");

inline const std::string PendingMailA = "1700000000.100.host";
inline const std::string PendingMailB = "1700000001.200.host";

// A typical header with every field the pending report knows.
std::string FullHeader(const std::string& tag);

}  // namespace halvo_test
