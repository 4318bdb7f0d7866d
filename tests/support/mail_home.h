#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "spawn.h"
#include "temp_dir.h"

namespace halvo_test {

// The three address lists of a home, one pattern per line.
struct Lists {
    std::string bounce;
    std::string black;
    std::string white;
};

// A home directory whose per-user tree and lists are in place, as a user who
// has filled the lists would have it. The Maildir is left to the engine unless
// asked for.
class MailHome {
public:
    explicit MailHome(const Lists& lists = {}, bool withMaildir = false);
    // A home at a given, existing directory (for instance on a small file system).
    MailHome(const std::filesystem::path& dir, const Lists& lists, bool withMaildir);

    const std::filesystem::path& Home() const { return home; }
    std::filesystem::path PerUser() const { return home / ".halvo"; }
    std::filesystem::path ListFile(const std::string& name) const { return PerUser() / "lists" / name; }
    std::filesystem::path IncomingLog() const { return PerUser() / "incoming.log"; }
    std::filesystem::path PendingLog() const { return PerUser() / "pending.log"; }
    std::filesystem::path Maildir() const { return home / "Maildir"; }
    std::filesystem::path Inbox() const { return Maildir(); }
    std::filesystem::path Pending() const { return Maildir() / ".Pending"; }

    // Runs `program` on the mail for this home, to its end.
    ProcessResult Run(const std::string& program, const std::string& mail, const std::string& user,
                      SpawnOptions options = {}) const;
#ifdef HALVO_FILTER_BIN
    // Runs halvo-filter on the mail for this home, to its end.
    ProcessResult Filter(const std::string& mail, const std::string& user, SpawnOptions options = {}) const
    {
        return Run(HALVO_FILTER_BIN, mail, user, std::move(options));
    }
#endif
    SpawnOptions Options(const std::string& mail, const std::string& user) const;

private:
    void Populate(const Lists& lists, bool withMaildir);

    std::unique_ptr<TempDir> owned;
    std::filesystem::path home;
};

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

// The lock file of a user word.
std::filesystem::path LockFileOf(const std::string& user);

}  // namespace halvo_test
