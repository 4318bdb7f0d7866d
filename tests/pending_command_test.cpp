// halvo-pending as a user runs it: arguments, account, messages, exit status,
// the report on standard output and the pending log left behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lock_file.h"
#include "program.h"
#include "quote.h"
#include "temp_dir.h"
#include "test_account.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ProgramOptions;
using halvo_test::ProgramResult;
using halvo_test::RunProgram;
using halvo_test::HomeTree;
using halvo_test::TestHome;
using Args = std::vector<std::string>;

// The exact help text, which goes to standard error: every case that prints usage compares against
// this whole string, so any change to the program's help has to be made here too.
const std::string UsageText =
    "Usage: halvo-pending [-n] [ user ]\n"
    "  where:\n"
    "    user = user login.\n"
    "    -d = Date field.\n"
    "    -f = From field.\n"
    "    -h = Help.\n"
    "    -i = Message-Id field.\n"
    "    -m = Mail file.\n"
    "    -n = Don't delete pending log after output.\n"
    "    -r = Return-Path field.\n"
    "    -s = Subject field.\n"
    "    -v, --version = Version.\n"
    "\n"
    "  default = -m -f -s -d\n";

// What one run left behind, plus the USER it ran under, so that a test can later check the lock
// file of that same user.
struct CommandRun {
    // Exit status and the captured standard output and standard error of the run.
    ProgramResult result;
    // The unique USER value that the run was given.
    std::string user;
};

// Runs halvo-pending with its own USER; HOME is `home` unless `env` says
// otherwise.
CommandRun Pending(const Args& args, const fs::path& home,
            std::map<std::string, std::optional<std::string>> env = {})
{
    CommandRun run;
    // Each run gets a fresh USER. Lock files are named after that word, so runs in one test, or in
    // tests running side by side, never wait on one another's lock.
    run.user = halvo_test::UniqueUser("pending");
    ProgramOptions options;
    options.args = args;
    // These are the defaults. Entries in `env` below replace them by name, and a std::nullopt
    // value replaces HOME too, which the "HOME not set" case relies on.
    options.env = {{"HOME", home.string()}, {"USER", run.user}};
    for (auto& [name, value] : env)
        options.env[name] = value;
    // 60 is the bound after which RunProgram kills the run, so a program hanging on a FIFO or a
    // lock fails the test after a minute instead of hanging the suite.
    run.result = RunProgram(HALVO_PENDING_BIN, options, 60);
    return run;
}

// Tells whether the run left its lock file in the lock location for `user`.
bool LockFileExists(const std::string& user)
{
    // symlink_status does not follow links, so a lock left behind as a dangling link still counts
    // as present.
    return fs::exists(fs::symlink_status(halvo_test::LockFileOf(user)));
}

// Entry names of the two mails that AddTwoPendingMails files, as they appear in the log and at the
// start of each report line.
const std::string& MailA = halvo_test::PendingMailA;
const std::string& MailB = halvo_test::PendingMailB;

// Each case runs the program with one option list on a home with two pending mails, then checks
// the exact output and whether the log survived. Fields print in the order given, a repeated field
// prints twice, and repeated -n is harmless.
TEST(PendingCommand, FieldOptionsChooseTheLinesAndDashNKeepsTheLog)
{
    // These dates must match the Date headers of the two fixture mails.
    const std::string dateA = "Mon, 7 Dec 2026 10:00:00 +0000";
    const std::string dateB = "Tue, 8 Dec 2026 11:00:00 +0000";
    // In the "-r -i -m" case, mail B has no Return-Path or Message-Id, so its line is ", , "
    // followed by the name: empty values keep their separators.
    const struct {
        Args args;
        std::string out;
        bool kept;
    } cases[] = {
        {{},
         MailA + ", Sender a <a@example.org>, Subject a, " + dateA + "\n" + MailB + ", b@example.org, Subject b, " +
             dateB + "\n",
         false},
        {{"-n"},
         MailA + ", Sender a <a@example.org>, Subject a, " + dateA + "\n" + MailB + ", b@example.org, Subject b, " +
             dateB + "\n",
         true},
        {{"-s", "-s"}, "Subject a, Subject a\nSubject b, Subject b\n", false},
        {{"-f", "-n", "-d"}, "Sender a <a@example.org>, " + dateA + "\nb@example.org, " + dateB + "\n", true},
        {{"-r", "-i", "-m"}, "<r-a@example.org>, <a@id.example.org>, " + MailA + "\n, , " + MailB + "\n", false},
        {{"-n", "-n", "-m"}, MailA + "\n" + MailB + "\n", true},
    };
    // Each case needs a fresh home, because a run without -n removes the log that the next case
    // would need.
    for (const auto& c : cases) {
        SCOPED_TRACE(halvo_test::Describe(c.args));
        const TestHome h(HomeTree::Full);
        h.AddTwoPendingMails();
        // The log text is read before the run so that a -n run can be checked byte for byte
        // against it.
        const std::string log = h.PendingLogText();
        const CommandRun run = Pending(c.args, h.Home());
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, c.out);
        // With -n the log must be unchanged. Without it the log must be gone after a successful
        // report.
        if (c.kept)
            EXPECT_EQ(h.PendingLogText(), log);
        else
            EXPECT_FALSE(h.PendingLogExists());
        // After a run the lock file must be released and removed.
        EXPECT_FALSE(LockFileExists(run.user));
    }
}

// Help, version and argument errors must end before any engine starts. The proof is that the empty
// home stays empty and no lock file remains.
TEST(PendingCommand, HelpVersionAndBadArgumentsEndBeforeAnyEngine)
{
    // The cases fix the precedence. The first -h or -v seen decides, even ahead of a login that
    // does not exist. An empty argument is an unknown argument with status 255. A word starting
    // with a dash that is not an option is looked up as a login.
    const struct {
        Args args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, "", UsageText},
        {{"-v"}, 0, "Version: 0.2\n", ""},
        {{"--version"}, 0, "Version: 0.2\n", ""},
        {{"-n", "-s", "-v", "-h"}, 0, "Version: 0.2\n", ""},
        {{"halvo-no-such-login", "-h"}, 0, "", UsageText},
        {{"-h", ""}, 0, "", UsageText},
        {{""}, 255, "", "Unknown argument: \n" + UsageText},
        {{"", "-h"}, 255, "", "Unknown argument: \n" + UsageText},
        {{"-m", "halvo-no-such-login", ""}, 255, "", "Unknown argument: \n" + UsageText},
        {{"halvo-no-such-login", "second"}, 255, "", "Unknown argument: second\n" + UsageText},
        {{"-x"}, 255, "", "Can't find user: -x\n"},
        {{"-dn"}, 255, "", "Can't find user: -dn\n"},
        {{"--Version"}, 255, "", "Can't find user: --Version\n"},
        {{"-n", "halvo-no-such-login"}, 255, "", "Can't find user: halvo-no-such-login\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(halvo_test::Describe(c.args));
        halvo_test::TempDir home;
        const CommandRun run = Pending(c.args, home.Path());
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
        // Nothing may have been created in the home: no tree, no log.
        EXPECT_EQ(halvo_test::ListDir(home.Path()), std::vector<std::string>{});
        EXPECT_FALSE(LockFileExists(run.user));
    }
}

// HOME is needed and has to name a directory that can be entered. A fresh home without a log gets
// its tree built and reports nothing.
TEST(PendingCommand, HomeDirectoryFromTheEnvironment)
{
    halvo_test::TempDir dir;
    {
        SCOPED_TRACE("HOME not set");
        // The nullopt entry replaces the HOME that Pending sets, so the variable is left out of
        // the environment altogether.
        const CommandRun run = Pending({}, dir.Path(), {{"HOME", std::nullopt}});
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "No HOME environment variable.\n");
    }
    {
        SCOPED_TRACE("HOME empty");
        const CommandRun run = Pending({}, dir.Path(), {{"HOME", ""}});
        EXPECT_EQ(run.result.status, 255);
        // An empty HOME reaches chdir as an empty path, and the system's reason, followed by a
        // blank line, is the whole message.
        EXPECT_EQ(run.result.err, "Halvo error: chdir (): No such file or directory\n\n");
    }
    {
        SCOPED_TRACE("HOME missing");
        const fs::path missing = dir.Path() / "missing";
        const CommandRun run = Pending({"-n"}, missing);
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.err, "Halvo error: chdir (" + missing.string() + "): No such file or directory\n\n");
        EXPECT_FALSE(LockFileExists(run.user));
    }
    {
        SCOPED_TRACE("a fresh home without a pending log");
        const CommandRun run = Pending({}, dir.Path());
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        // The run builds the Maildir's pending folders and the lists, yet it writes no pending
        // log, because there was nothing to report.
        EXPECT_TRUE(fs::is_directory(dir.Path() / "Maildir" / ".Pending" / "cur"));
        EXPECT_TRUE(fs::is_regular_file(dir.Path() / ".halvo" / "lists" / "whitelist"));
        EXPECT_FALSE(fs::exists(dir.Path() / ".halvo" / "pending.log"));
        EXPECT_FALSE(LockFileExists(run.user));
    }
}

// A mail the user deleted in the mail reader no longer stops every report.
TEST(PendingCommand, MailThatIsGoneIsLeftOutWithANote)
{
    // m1 lies in "new" and m3 only in "cur" under a longer name, while the log's m2 names no file
    // at all.
    const TestHome h(HomeTree::Full);
    h.AddMail(h.PendingNew(), "m1", "Subject: one\nFrom: a@x\nDate: d1");
    h.AddMail(h.PendingCur(), "m3:2,S", "Subject: three");
    h.SetPendingLog("m1\nm2\nm3\n");
    const CommandRun run = Pending({}, h.Home());
    EXPECT_EQ(run.result.status, 0);
    // m3 has no From or Date header, so its line is "m3, , three, ": empty values with their
    // separators kept.
    EXPECT_EQ(run.result.out, "m1, a@x, one, d1\nm3, , three, \n");
    // The missing entry costs only a note on standard error. The status stays 0 and the log is
    // still removed.
    EXPECT_EQ(run.result.err, "Halvo: pending mail \"m2\" is gone; left out.\n");
    EXPECT_FALSE(h.PendingLogExists());
    EXPECT_FALSE(LockFileExists(run.user));
}

// A FIFO under a listed name is left out with a note and hangs nothing (the
// run is killed after a minute otherwise); a pending folder that cannot be
// read stops the report with 255 and keeps the whole log.
TEST(PendingCommand, NameThatIsNoMailIsLeftOutAndFolderThatCannotBeReadStops)
{
    // Both cases put a FIFO under the listed name "fifo". In the second, "cur" also cannot be
    // read, so the lookup for the FIFO's entry, which goes on into "cur", stops the report.
    const struct {
        const char* what;
        bool closeCur;
        int status;
        std::string out;
    } cases[] = {
        {"a FIFO in .Pending/new", false, 0, "m1, a@x, one, d1\nm3, , three, \n"},
        // The FIFO is no mail, so the search goes on in cur, which does not open.
        {"and cur without permissions", true, 255, "m1, a@x, one, d1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestHome h(HomeTree::Full);
        h.AddMail(h.PendingNew(), "m1", "Subject: one\nFrom: a@x\nDate: d1");
        // mkfifo returns 0 on success. A FIFO opened for reading would block until a writer comes,
        // which is why the run is bounded.
        ASSERT_EQ(::mkfifo((h.PendingNew() / "fifo").c_str(), 0600), 0);
        h.AddMail(h.PendingCur(), "m3:2,S", "Subject: three");
        const std::string log = "m1\nfifo\nm3\n";
        h.SetPendingLog(log);
        // Removing every permission from "cur" makes reading that folder fail with EACCES, but
        // only for a non-root user.
        if (c.closeCur)
            fs::permissions(h.PendingCur(), fs::perms::none);

        ProgramOptions options;
        options.env = {{"HOME", h.Home().string()}, {"USER", halvo_test::UniqueUser("pending")}};
        // Root passes permission checks, so the tree is handed to uid/gid 65534 and the program
        // runs as that identity.
        if (::geteuid() == 0) {
            // Root reads any folder: run as the account that owns the home.
            for (const auto& entry : fs::recursive_directory_iterator(h.Root()))
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
            // The recursive iterator does not yield its starting directory, so the root of the
            // tree is changed separately.
            ASSERT_EQ(::lchown(h.Root().c_str(), 65534, 65534), 0);
            options.runAs = halvo_test::Identity{65534, 65534};
        }
        // The program is run directly here, not through Pending, because the options need runAs.
        const ProgramResult result = RunProgram(HALVO_PENDING_BIN, options, 60);
        EXPECT_EQ(result.status, c.status);
        // With cur closed, only m1 was reported before the stop. That partial output still reaches
        // standard output.
        EXPECT_EQ(result.out, c.out);
        if (c.closeCur) {
            EXPECT_EQ(result.err, "Halvo error: Can't read pending folder " + QuotePath(h.PendingCur()) +
                                      ": Permission denied.\n");
            // A failed folder read keeps the log whole, so the next report can try every entry
            // again.
            EXPECT_EQ(h.PendingLogText(), log);
        } else {
            EXPECT_EQ(result.err, "Halvo: pending mail \"fifo\" is not a plain file; left out.\n");
            EXPECT_FALSE(h.PendingLogExists());
        }
        // The permissions are restored so that the tree, including the file inside "cur", can be
        // removed again.
        fs::permissions(h.PendingCur(), fs::perms::owner_all);
    }
}

// A log that cannot be opened and a report that cannot be written both end with status 255 and
// leave the log as it was.
TEST(PendingCommand, FailedReportsEndWithStatus255AndKeepTheLog)
{
    // A FIFO in the log's place is never opened (a run that waited on it is
    // killed by the bound of RunProgram and fails here).
    const std::pair<const char*, std::function<void(const fs::path&)>> unreadableLogs[] = {
        {"the pending log is a directory", [](const fs::path& log) { fs::create_directory(log); }},
        {"the pending log is a FIFO", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
    };
    for (const auto& [what, make] : unreadableLogs) {
        SCOPED_TRACE(what);
        const TestHome h(HomeTree::Full);
        // The log is replaced by a directory or a FIFO, neither of which is a plain file.
        make(h.PendingLog());
        // The same home is run with and without -n. Since neither run may remove the log, the
        // second run meets the same obstacle.
        for (const Args& args : {Args{"-n"}, Args{}}) {
            const CommandRun run = Pending(args, h.Home());
            EXPECT_EQ(run.result.status, 255);
            EXPECT_EQ(run.result.out, "");
            EXPECT_EQ(run.result.err, "Halvo error: Can't open pending caceh file name '" +
                                          QuotePath(h.PendingLog()) + "': not a plain file.\n");
            EXPECT_TRUE(fs::exists(h.PendingLog()));
        }
    }
    // A closed standard output must not lend its number to a file that the
    // report then lands in.
    const std::pair<const char*, const char*> unwritable[] = {
        {"> /dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const auto& [redirect, reason] : unwritable) {
        SCOPED_TRACE(std::string("standard output cannot be written: ") + redirect);
        const TestHome h(HomeTree::Full);
        h.AddTwoPendingMails();
        const std::string log = h.PendingLogText();
        ProgramOptions options;
        // sh runs `exec "$0" <redirect>` with $0 bound to the program path. The redirect either
        // points standard output at /dev/full, where writes fail with ENOSPC, or closes it, where
        // writes fail with EBADF.
        options.args = {"-c", std::string("exec \"$0\" ") + redirect, HALVO_PENDING_BIN};
        options.env = {{"HOME", h.Home().string()}, {"USER", halvo_test::UniqueUser("pending")}};
        const ProgramResult result = RunProgram("/bin/sh", options);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, std::string("Halvo error: Can't write the pending report: ") + reason + ".\n");
        // The report failed to write, so the log must stay exactly as it was.
        EXPECT_EQ(h.PendingLogText(), log);
    }
}

// Short of descriptors, a report stops with status 255, keeps the log whole
// and says what failed and why: the log that could not be opened, or the
// entry whose mail could not be. Every limit from "not even the lock file" up
// to enough is tried; below four the loader cannot start the program.
TEST(PendingCommand, DescriptorLimitStopsTheReportWithTheReason)
{
    // The test is skipped under sanitizers, whose runtime takes descriptors of its own.
    if (halvo_test::SanitizedBuild)
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    const TestHome h(HomeTree::Full);
    h.AddTwoPendingMails();
    const std::string log = h.PendingLogText();
    // A reference report taken with -n, so the log stays for the limited runs that follow.
    const std::string full = Pending({"-n"}, h.Home()).result.out;
    ASSERT_FALSE(full.empty());
    // The expected reason for running out of descriptors is EMFILE's system text, for example "Too
    // many open files".
    const std::string reason = std::strerror(EMFILE);
    bool succeeded = false;
    bool entryNamed = false;
    // Limits from 4 to 39 are tried, each one higher than the last, until the first run succeeds.
    // Every failing limit before it must fail cleanly.
    for (rlim_t limit = 4; limit < 40 && !succeeded; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        ProgramOptions options;
        options.env = {{"HOME", h.Home().string()}, {"USER", halvo_test::UniqueUser("pending")}};
        options.descriptorLimit = limit;
        const ProgramResult r = RunProgram(HALVO_PENDING_BIN, options, 60);
        // The first limit that is enough must give the full report and remove the log. The loop
        // ends after it.
        if (r.status == 0) {
            succeeded = true;
            EXPECT_EQ(r.out, full);
            EXPECT_FALSE(h.PendingLogExists());
            continue;
        }
        // Every failed run must leave the log byte for byte as it was.
        EXPECT_EQ(h.PendingLogText(), log);
        EXPECT_EQ(r.status, 255) << r.err;
        // The partial output must be a prefix of the full report: compare(0, n, out) checks the
        // first n bytes of `full`.
        EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0) << r.out;
        // rfind(prefix, 0) == 0 is a "starts with" test.
        EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
        // Past the engine's start, every stop gives the system's reason.
        if (r.err.find("caceh") != std::string::npos || r.err.find("pending file") != std::string::npos ||
            r.err.find("pending folder") != std::string::npos)
            EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        // This branch handles a stop at an entry whose mail could not be opened, as opposed to a
        // stop at the log or at a folder.
        if (r.err.rfind("Halvo error: Error processing pending file. Pending mail \"", 0) == 0) {
            entryNamed = true;
            // The entry is the text between the first '"' and the "\" cannot" that follows it. For
            // 'Pending mail "X" cannot be opened (...)' the result is X.
            const std::string entry = r.err.substr(r.err.find('"') + 1, r.err.find("\" cannot") - r.err.find('"') - 1);
            EXPECT_TRUE(entry == MailA || entry == MailB) << r.err;
            EXPECT_EQ(r.err, "Halvo error: Error processing pending file. Pending mail \"" + entry +
                                 "\" cannot be opened (" + reason + ").\n");
        }
    }
    EXPECT_TRUE(succeeded);
    // At least one limit must have run out exactly at a mail, so that message gets checked.
    EXPECT_TRUE(entryNamed) << "no limit stopped the report at a mail";
}

// A report does not wait for ever on a lock that another process keeps, and
// a USER with "/" names no lock file: both end with the reason and 255, the
// log untouched.
TEST(PendingCommand, HeldLockAndUserWithASlashEndTheReport)
{
    // One home and one log serve both cases, since neither case may change the log.
    const TestHome h(HomeTree::Full);
    h.AddTwoPendingMails();
    const std::string log = h.PendingLogText();
    const std::string user = halvo_test::UniqueUser("pending");
    const fs::path lock = halvo_test::LockFileOf(user);
    // This lock on `user` is held for the whole test. The first case waits on it, and the second
    // must leave it alone.
    const halvo_test::HeldLock held(lock);

    const struct {
        const char* what;
        std::string user;
        std::string err;
    } cases[] = {
        {"lock held", user, "Halvo error: lock (" + QuotePath(lock) + "): held by another process for 60 s\n\n"},
        {"USER with a slash", "x/" + user,
         "Halvo error: lock word (" + QuotePath("x/" + user) + "): holds a \"/\", so it names no file in /tmp\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramOptions options;
        // The test binary runs with HALVO_TEST_LOCK_SECOND_MS set to 1. The expected message still
        // names 60 s.
        options.env = {{"HOME", h.Home().string()}, {"USER", c.user}, {"HALVO_TEST_LOCK_SECOND_MS", "1"}};
        const ProgramResult result = RunProgram(HALVO_PENDING_TEST_BIN, options);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(h.PendingLogText(), log);
        // The USER containing "/" must not touch the lock file of `user` either: after both cases
        // it has to be a plain file still.
        EXPECT_TRUE(fs::is_regular_file(lock)) << "the holder's lock file was taken away";
    }
}

// An exception that would leave main (here: a pending log too large for the
// memory the process may have) is reported, and the engine still releases
// its lock.
TEST(PendingCommand, EscapingExceptionIsReportedWithStatus255)
{
    // Skipped under sanitizers, whose runtime needs more address space than the cap leaves.
    if (halvo_test::SanitizedBuild)
        GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit leaves";
    const TestHome h(HomeTree::Full);
    {
        std::ofstream log(h.PendingLog(), std::ios::binary);
        // The write seeks to 2^30 - 1 and puts one line feed, giving exactly 1073741824 bytes: one
        // huge line of zero bytes ending in '\n'.
        log.seekp((std::streamoff(1) << 30) - 1);
        log.put('\n');
        ASSERT_TRUE(log.good());
    }
    const std::string user = halvo_test::UniqueUser("pending");
    ProgramOptions options;
    // `ulimit -v 262144` caps virtual memory at 262144 KiB (256 MiB) before exec, far below the 1
    // GiB line that the program would have to hold.
    options.args = {"-c", "ulimit -v 262144 && exec \"$0\"", HALVO_PENDING_BIN};
    options.env = {{"HOME", h.Home().string()}, {"USER", user}};
    const ProgramResult result = RunProgram("/bin/sh", options);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    // The message is the exception's what() text, which is "std::bad_alloc" in the standard
    // library.
    EXPECT_EQ(result.err, "Halvo error: std::bad_alloc\n");
    // Even though the exception left the report, the lock file must be gone.
    EXPECT_FALSE(LockFileExists(user));
    // The log keeps its full size, because the failed report removed nothing.
    EXPECT_EQ(fs::file_size(h.PendingLog()), std::uintmax_t(1) << 30);
}

// The whole road: halvo-filter defers mails (the lists are empty), a mail
// reader moves one of them to "cur" under a longer name, halvo-pending lists
// them all.
TEST(PendingCommand, ReportsTheMailsThatTheFilterDeferred)
{
    // The real filter fills the log here, so the test checks the names it writes, not names made
    // up by the test.
    const TestHome h(HomeTree::Full);
    const std::vector<std::string> subjects = {"Lunch", "Dinner", "Breakfast"};
    for (const auto& subject : subjects) {
        ProgramOptions options;
        options.env = {{"HOME", h.Home().string()}, {"USER", halvo_test::UniqueUser("filter")}};
        options.input =
            "Date: Mon, 14 Dec 2026 10:15:00 +0100\n"
            "From: Alice Example <alice@example.org>\n"
            "Subject: " + subject + "\n"
            "\n"
            "Hello.\n";
        // Each run feeds one mail on standard input under its own USER. With empty lists, the mail
        // ends up pending and gets a log line.
        const ProgramResult result = RunProgram(HALVO_FILTER_BIN, options);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    std::vector<std::string> names;
    std::istringstream log(h.PendingLogText());
    for (std::string line; std::getline(log, line);)
        names.push_back(line);
    // One log line per deferred mail is expected, in the order the mails were filtered.
    ASSERT_EQ(names.size(), subjects.size());
    // The second mail moves to "cur" with a ":2,S" suffix. Its log entry then matches only as a
    // prefix in "cur".
    fs::rename(h.PendingNew() / names[1], h.PendingCur() / (names[1] + ":2,S"));

    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i)
        expected += names[i] + ", Alice Example <alice@example.org>, " + subjects[i] +
                    ", Mon, 14 Dec 2026 10:15:00 +0100\n";
    const CommandRun kept = Pending({"-n"}, h.Home());
    EXPECT_EQ(kept.result.status, 0);
    EXPECT_EQ(kept.result.out, expected);
    EXPECT_TRUE(h.PendingLogExists());

    const CommandRun run = Pending({}, h.Home());
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out, expected);
    EXPECT_FALSE(h.PendingLogExists());
    // Three mails were deferred and one moved to cur, so 2 stay in "new": reporting renamed and
    // deleted no mail.
    EXPECT_EQ(halvo_test::ListDir(h.PendingNew()).size(), 2u);  // the report moves no mail
}

// Root reporting for a login acts as that account: what it creates is the
// account's, it reads only what the account may read, and it waits for the
// account's own lock.
TEST(OnHostPendingCommand, RootReportForALoginActsAsThatAccount)
{
    // The test is skipped unless root, because creating an account needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "creating an account needs root";
    halvo_test::TempDir dir;
    // The directory is opened to 0755 so the account can pass through it to its home.
    fs::permissions(dir.Path(), fs::perms(0755));
    const fs::path home = dir.Path() / "home";
    halvo_test::TestAccount account(home);
    fs::permissions(home, fs::perms(0700));
    const fs::path pendingNew = home / "Maildir" / ".Pending" / "new";
    auto giveToAccount = [&](const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), account.uid, account.gid), 0) << path;
    };

    {
        SCOPED_TRACE("a fresh account's tree belongs to it; HOME unset");
        // The login is given as an argument and HOME is unset, so the home has to come from the
        // account. The "elsewhere" path never exists.
        const CommandRun run = Pending({account.name}, dir.Path() / "elsewhere", {{"HOME", std::nullopt}});
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        for (const char* made : {".halvo", ".halvo/lists/whitelist", "Maildir", "Maildir/.Pending/new"}) {
            struct stat info {};
            ASSERT_EQ(::stat((home / made).c_str(), &info), 0) << made;
            EXPECT_EQ(info.st_uid, account.uid) << made;
            EXPECT_EQ(info.st_gid, account.gid) << made;
            // Nothing the run created may grant group or other bits: the mode masked with 077 must
            // be 0.
            EXPECT_EQ(info.st_mode & 077, 0u) << made;
        }
    }
    {
        SCOPED_TRACE("the report for that account");
        halvo_test::WriteFile(pendingNew / "m1", "Subject: for the account\n\n");
        halvo_test::WriteFile(home / ".halvo" / "pending.log", "m1\n");
        giveToAccount(pendingNew / "m1");
        giveToAccount(home / ".halvo" / "pending.log");
        // The report runs for the account's own mail and log, both owned by the account.
        const CommandRun run = Pending({"-m", "-s", account.name}, dir.Path() / "elsewhere");
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, "m1, for the account\n");
        EXPECT_FALSE(fs::exists(home / ".halvo" / "pending.log"));
    }
    {
        SCOPED_TRACE("a link planted to a file that only root may read");
        const fs::path secret = dir.Path() / "secret";
        halvo_test::WriteFile(secret, "Subject: root only\n\n");
        // The secret file is 0600 and owned by root, so the account cannot read it.
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        // The link lives in the account's pending folder but points at root's file. Opening it as
        // the account fails with EACCES.
        fs::create_symlink(secret, pendingNew / "leak");
        giveToAccount(pendingNew / "leak");
        halvo_test::WriteFile(home / ".halvo" / "pending.log", "leak\n");
        giveToAccount(home / ".halvo" / "pending.log");
        // The subject of the secret must not appear. The entry is noted as unopenable and dropped
        // from the log, so it cannot stop later reports.
        const CommandRun run = Pending({"-s", account.name}, dir.Path() / "elsewhere");
        // Never read for the account, and left out for good.
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "Halvo: pending mail \"leak\" cannot be opened (Permission denied); left out.\n");
        EXPECT_FALSE(fs::exists(home / ".halvo" / "pending.log"));
        fs::remove(pendingNew / "leak");
    }
    {
        SCOPED_TRACE("the lock is the login's, not the caller's USER");
        const std::string prefix = halvo_test::UniqueLockPrefix();
        ProgramOptions options;
        options.args = {account.name};
        // USER says "caller". The lock prefix keeps these lock files apart from every other
        // test's.
        options.env = {{"USER", "caller"},
                       {"HALVO_TEST_LOCK_PREFIX", prefix},
                       {"HALVO_TEST_LOCK_SECOND_MS", "1"}};
        halvo_test::HeldLock callers(halvo_test::LockFileOf("caller", prefix));
        EXPECT_EQ(RunProgram(HALVO_PENDING_TEST_BIN, options).status, 0);
        const fs::path own = halvo_test::LockFileOf(account.name, prefix);
        // Holding the login's own lock makes the next run wait out its bound and fail with 255.
        halvo_test::HeldLock held(own);
        const ProgramResult r = RunProgram(HALVO_PENDING_TEST_BIN, options);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Halvo error: lock (" + QuotePath(own) + "): held by another process for 60 s\n\n");
    }
    {
        SCOPED_TRACE("a caller without rights to the account's files");
        ProgramOptions options;
        options.args = {account.name};
        options.env = {{"USER", halvo_test::UniqueUser("pending")}};
        // Running as uid/gid 65534 without root, the 0700 home of the account cannot be entered.
        options.runAs = halvo_test::Identity{65534, 65534};
        const ProgramResult result = RunProgram(HALVO_PENDING_BIN, options);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        // The failure comes at chdir into the account's home, before any lock or file is touched.
        EXPECT_EQ(result.err, "Halvo error: chdir (" + home.string() + "): Permission denied\n\n");
    }
}

}  // namespace
