// halvo-filter as the mail delivery chain runs it: a temporary home, a user
// word of its own, the mail on standard input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quote.h"
#include "lock_file.h"
#include "program.h"
#include "temp_dir.h"
#include "test_home.h"

namespace fs = std::filesystem;
using halvo_test::ListDir;
using halvo_test::ProgramOptions;
using halvo_test::ProgramResult;
using halvo_test::ReadFile;
using halvo_test::RunProgram;
using halvo_test::WriteFile;

namespace {

// Printed on standard error, unchanged, after the "Unknown argument" line.
const std::string UsageText =
    "Usage: halvo-filter [-d] [-n] [-v | --version]\n"
    "  with mail message as standard input.\n"
    "  where -d = Log results to display.\n"
    "        -n = No delivery to folder.\n"
    "        -v, --version = Print the version.\n";

// Its sender is on none of the lists that the fixture starts with, so it is deferred unless a test
// writes a list.
const std::string PlainMail =
    "Return-Path: <alice@example.org>\n"
    "Date: Mon, 14 Dec 2026 10:15:00 +0100\n"
    "From: Alice Example <alice@example.org>\n"
    "To: bob@localhost\n"
    "Subject: Lunch\n"
    "\n"
    "Hello Bob,\n"
    "see you at noon.\n";

// The first three lines of its log record: Date, From and Subject in that order, whatever the
// order in the header. Return-Path and To are left out, and the display name gains quotes. Tests
// append "Status: ...\n\n".
const std::string PlainRecord =
    "Date: Mon, 14 Dec 2026 10:15:00 +0100\n"
    "From: \"Alice Example\" <alice@example.org>\n"
    "Subject: Lunch\n";

// The stored copy is the mail as it came.
const std::string PlainStored = PlainMail;

// A home with the per-user directory and the Maildir in place, so that the
// lists can be written before the first run.
class FilterCommand : public ::testing::Test {
protected:
    // Shorthands over the shared home. Each call asks home again, so tests may delete and recreate
    // these directories between runs.
    fs::path Halvo() const { return home.PerUser(); }
    fs::path Lists() const { return Halvo() / "lists"; }
    fs::path IncomingLog() const { return home.IncomingLog(); }
    fs::path PendingLog() const { return home.PendingLog(); }
    fs::path Maildir() const { return home.Maildir(); }
    fs::path Pending() const { return home.Pending(); }

    // Runs the real binary with this home's environment; nothing else from the caller is passed
    // on.
    ProgramResult Run(const std::vector<std::string>& args, const std::string& input)
    {
        ProgramOptions options;
        options.args = args;
        options.input = input;
        options.env = home.Environment();
        return RunProgram(HALVO_FILTER_BIN, options);
    }

    // Every file below the Maildir, as paths relative to it.
    std::vector<std::string> StoredFiles() const
    {
        // Only regular files count, so empty cur, new and tmp directories do not show. Paths such
        // as ".Pending/new/name" show that Pending lives inside the Maildir.
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Maildir()))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), Maildir()).string());
        return files;
    }

    // The single file in a folder's "new", checked for the Maildir name form.
    std::string OnlyNewFile(const fs::path& folder) const
    {
        // EXPECT rather than ASSERT: on a wrong count it returns an empty name and the caller's
        // own checks fail, instead of the test ending here.
        const std::vector<std::string> names = ListDir(folder / "new");
        EXPECT_EQ(names.size(), 1u);
        if (names.size() != 1)
            return std::string();
        // The Maildir form: digits, a dot, digits, a dot, then a part that starts with neither '.'
        // nor '/' and holds no '/', e.g. "17.42.box".
        EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]+\\.[0-9]+\\.[^./][^/]*"))) << names[0];
        return names[0];
    }

    // Declared before user, so it is built first and user can be read from it.
    const halvo_test::TestHome home{halvo_test::HomeTree::Full};
    const std::string user = home.User();
};

TEST(FilterCommandLine, UnknownArgumentsPrintUsageAndFail)
{
    // An empty argument is unknown, flags cannot be combined ("-dn"), and an unknown argument
    // placed before "-v" wins.
    const std::vector<std::vector<std::string>> cases = {
        {""}, {"-h"}, {"--help"}, {"-dn"}, {"-D"}, {"-V"}, {"--versions"}, {"-x", "-v"}, {"-d", "-n", "-q"},
    };
    for (const auto& args : cases) {
        ProgramOptions options;
        options.args = args;
        // The argument error must come before any need for HOME.
        options.env["HOME"] = std::nullopt;
        const ProgramResult r = RunProgram(HALVO_FILTER_BIN, options);
        // The expected culprit is the first argument that is neither -d nor -n, e.g. "-x" in
        // {"-x", "-v"}.
        std::string unknown;
        for (const std::string& arg : args) {
            if (arg != "-d" && arg != "-n") {
                unknown = arg;
                break;
            }
        }
        EXPECT_EQ(r.status, 255) << unknown;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unknown argument: " + unknown + "\n" + UsageText);
    }
}

TEST(FilterCommandLine, VersionWinsUntilAnUnknownArgument)
{
    // Parsing stops at the version flag, so "-x" or "bogus" after it are never looked at.
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"--version"}, {"-v", "-x"}, {"-d", "-n", "--version", "bogus"},
    };
    for (const auto& args : cases) {
        ProgramOptions options;
        options.args = args;
        options.env["HOME"] = std::nullopt;  // neither HOME nor an engine is needed
        const ProgramResult r = RunProgram(HALVO_FILTER_BIN, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Version: 0.2\n");
        EXPECT_EQ(r.err, "");
    }
}

// A mail that cannot be taken now stays with the delivery chain (75), with
// the reason, and the run changes nothing: not the home, not a lock file it
// found. As root the filter runs as "nobody" on a home handed to it, so that
// permissions apply as they do to the account it delivers for.
TEST(FilterStartup, FailuresKeepTheMailQueued)
{
    // Only root can change ownership, which the other-account case and the handover to nobody
    // below both need.
    const bool root = ::geteuid() == 0;
    struct Setup {
        fs::path home;     // the per-user tree with its lists, no Maildir yet
        std::string user;  // USER of the run
        fs::path lock;     // its lock file
        fs::path scratch;  // a directory outside the home
        ProgramOptions options;
        std::string program = HALVO_FILTER_BIN;
        // Optional, so that only one case takes the lock; it is released at the end of each pass.
        std::optional<halvo_test::HeldLock> held;  // a lock held for the length of the run
    };
    struct Case {
        const char* what;
        std::function<std::string(Setup&)> prepare;  // returns the expected standard error
        bool otherAccount = false;                   // needs a second account (root)
    };
    // Engine errors carry this prefix and end with an empty line.
    const auto engineError = [](const std::string& text) { return "Halvo error: " + text + "\n\n"; };
    const std::vector<Case> cases = {
        {"HOME unset",
         [](Setup& s) {
             // Unlike the other failures, this message has no "Halvo error: " prefix.
             s.options.env["HOME"] = std::nullopt;
             return std::string("No HOME environment variable.\n");
         }},
        {"HOME empty",
         [&](Setup& s) {
             // An empty HOME makes chdir fail with "No such file or directory".
             s.options.env["HOME"] = "";
             return engineError("chdir (): No such file or directory");
         }},
        {"USER with a slash",
         [&](Setup& s) {
             // The lock file name is built from USER, so a word holding "/" is refused before any
             // file is touched.
             s.options.env["USER"] = "../" + s.user;
             return engineError("lock word (" + QuotePath("../" + s.user) + "): holds a \"/\", so it names no file in /tmp");
         }},
        {"lock file planted as a directory",
         [&](Setup& s) {
             fs::create_directory(s.lock);
             return engineError("open (" + QuotePath(s.lock) + "): Is a directory");
         }},
        {"lock file planted as a symbolic link",
         [&](Setup& s) {
             // scratch must still be empty after the run, so the link target was never created
             // through the link.
             fs::create_symlink(s.scratch / "target", s.lock);
             return engineError("open (" + QuotePath(s.lock) + "): Too many levels of symbolic links");
         }},
        {"lock file of another account, mode 0600",
         [&](Setup& s) {
             // A file owned by uid 1 with mode 0600 cannot be opened by nobody. This needs root,
             // which is why it alone sets otherAccount.
             WriteFile(s.lock, "");
             fs::permissions(s.lock, fs::perms::owner_read | fs::perms::owner_write);
             EXPECT_EQ(::chown(s.lock.c_str(), 1, 1), 0);
             return engineError("open (" + QuotePath(s.lock) + "): Permission denied");
         },
         true},
        {"lock held by another process",
         [&](Setup& s) {
             // The lock is held by this process for the length of the run.
             s.held.emplace(s.lock);
             // The test build is run with HALVO_TEST_LOCK_SECOND_MS set; the expected message
             // still names 60 s.
             s.program = HALVO_FILTER_TEST_BIN;
             s.options.env["HALVO_TEST_LOCK_SECOND_MS"] = "1";
             return engineError("lock (" + QuotePath(s.lock) + "): held by another process for 60 s");
         }},
        {"per-user directory is a file",
         [&](Setup& s) {
             fs::remove_all(s.home / ".halvo");
             WriteFile(s.home / ".halvo", "");
             return engineError("chdir (" + QuotePath(s.home / ".halvo") + "): Not a directory");
         }},
        {"white list missing",
         [&](Setup& s) {
             fs::remove(s.home / ".halvo" / "lists" / "whitelist");
             return engineError("File Open (" + QuotePath(s.home / ".halvo" / "lists" / "whitelist") +
                                "): Failed to open file for reading/writing.");
         }},
        {"white list read-only",
         [&](Setup& s) {
             // Read-only gives the same message as a missing list, so the whitelist is opened for
             // both reading and writing.
             fs::permissions(s.home / ".halvo" / "lists" / "whitelist", fs::perms::owner_read);
             return engineError("File Open (" + QuotePath(s.home / ".halvo" / "lists" / "whitelist") +
                                "): Failed to open file for reading/writing.");
         }},
        {"Maildir cannot be made",
         [&](Setup& s) {
             // Owner read and execute only, so the Maildir cannot be created under the home. As
             // root this applies to nobody, who owns the home after the handover below.
             fs::permissions(s.home, fs::perms::owner_read | fs::perms::owner_exec);
             return engineError("mkdir (" + QuotePath(s.home / "Maildir") + "): Failed to create");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherAccount && !root) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        // A per-user tree with its lists but no Maildir, so a run that got that far would have to
        // create one.
        const halvo_test::TestHome home(halvo_test::HomeTree::PerUser);
        halvo_test::TempDir scratch;
        Setup s;
        s.home = home.Home();
        s.user = home.User();
        s.lock = halvo_test::LockFileOf(s.user);
        s.scratch = scratch.Path();
        s.options.env = home.Environment();
        s.options.input = PlainMail;

        // Called before the handover, so anything it plants inside the home is also owned by
        // nobody. The lock lives in /tmp and is not handed over.
        const std::string expected = c.prepare(s);
        if (root) {
            // lchown changes symbolic links themselves, not their targets; the iterator skips the
            // home itself, which the next line covers.
            for (const auto& entry : fs::recursive_directory_iterator(s.home))
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(::lchown(s.home.c_str(), 65534, 65534), 0);
            // The parent must be searchable for nobody to reach the home at all.
            fs::permissions(home.Root(), fs::perms(0755));
            s.options.runAs = halvo_test::Identity{65534, 65534};
        }
        const auto homeBefore = halvo_test::Tree(s.home);
        // symlink_status does not follow a planted link. When no lock file exists the type stays
        // not_found, so the run must leave none behind.
        const fs::file_status lockBefore = fs::symlink_status(s.lock);

        const ProgramResult r = RunProgram(s.program, s.options);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected);
        // A failed start must leave the home unchanged, with no partial Maildir and no record.
        EXPECT_EQ(halvo_test::Tree(s.home), homeBefore);
        EXPECT_EQ(fs::symlink_status(s.lock).type(), lockBefore.type());
        EXPECT_EQ(ListDir(s.scratch), std::vector<std::string>{});

        // The lock is released before its file is removed; the error_code overload keeps a missing
        // file from throwing.
        s.held.reset();
        std::error_code ec;
        fs::remove(s.lock, ec);
    }
}

TEST_F(FilterCommand, FirstRunCreatesTreeAndDefersUnknownSender)
{
    // Both trees are removed, so the run itself must create the per-user directory, the log, the
    // Maildir and Pending.
    fs::remove_all(Halvo());
    fs::remove_all(Maildir());

    const ProgramResult r = Run({}, PlainMail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(IncomingLog()), PlainRecord + "Status: defer\n\n");

    const std::string name = OnlyNewFile(Pending());
    EXPECT_EQ(ReadFile(Pending() / "new" / name), PlainStored);
    EXPECT_EQ(ReadFile(PendingLog()), name + "\n");
    // Pending/new holds the only file under the Maildir; nothing goes to the inbox's new or tmp.
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{".Pending/new/" + name});
    EXPECT_FALSE(fs::exists(halvo_test::LockFileOf(user)));
}

// Record and stored copy of real mails, byte for byte.
TEST_F(FilterCommand, RecordsAndStoredCopiesOfRealMails)
{
    struct Case {
        const char* what;
        std::string mail;
        std::string record;  // the first three lines
        std::string status;
        std::string stored;
    };
    // The status of a mail with no usable From: still deferred and stored, with the reason in
    // brackets.
    const std::string noFrom = "defer (Invalid message: No FROM field.)";
    // An empty `stored` stands for the mail itself.
    const std::vector<Case> cases = {
        {"plain", PlainMail, PlainRecord, "defer", ""},
        {"multipart with attachment",
         "From: Bob <bob@example.net>\n"
         "To: carol@example.com\n"
         "Date: Tue, 15 Dec 2026 08:00:00 +0000\n"
         "Subject: Report attached\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"XYZ\"\n"
         "\n"
         "--XYZ\n"
         "Content-Type: text/plain; charset=us-ascii\n"
         "\n"
         "See the attachment.\n"
         "--XYZ\n"
         "Content-Type: application/octet-stream; name=\"r.bin\"\n"
         "Content-Disposition: attachment; filename=\"r.bin\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
         "--XYZ--\n",
         "Date: Tue, 15 Dec 2026 08:00:00 +0000\nFrom: \"Bob\" <bob@example.net>\nSubject: Report attached\n",
         "defer", ""},
        {"encoded words and CRLF line ends",
         "From: dave@example.com\r\n"
         "Subject: =?ISO-8859-1?Q?caf=E9?= and =?UTF-8?B?w7xiZXI=?=\r\n"
         "Date: Wed, 16 Dec 2026 09:30:00 -0500\r\n"
         "\r\n"
         "line one\r\n"
         "line\rtwo\r\n",
         "Date: Wed, 16 Dec 2026 09:30:00 -0500\nFrom: dave@example.com\nSubject: caf\xC3\xA9 and \xC3\xBC" "ber\n",
         "defer",
         "From: dave@example.com\n"
         "Subject: =?ISO-8859-1?Q?caf=E9?= and =?UTF-8?B?w7xiZXI=?=\n"
         "Date: Wed, 16 Dec 2026 09:30:00 -0500\n"
         "\n"
         "line one\n"
         "linetwo\n"},
        {"no From, Date or Subject", "To: x@example.com\n\nbody only\n", "Date: \nFrom: \nSubject: \n", noFrom,
         ""},
        {"empty input", "", "Date: \nFrom: \nSubject: \n", noFrom, ""},
    };
    // Log, pending log and Pending/new are reset for each case, so each run is checked on its own
    // and OnlyNewFile sees exactly one file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(IncomingLog(), "");
        fs::remove(PendingLog());
        for (const std::string& name : ListDir(Pending() / "new"))
            fs::remove(Pending() / "new" / name);

        const std::string record = c.record + "Status: " + c.status + "\n\n";
        // With -d the record is also written to standard output, identical to what goes into the
        // log.
        const ProgramResult r = Run({"-d"}, c.mail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, record);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(IncomingLog()), record);
        const std::string name = OnlyNewFile(Pending());
        // In the CRLF case the record decodes the encoded words to UTF-8, while the stored copy
        // keeps them encoded and only loses every carriage return, so "line\rtwo" becomes
        // "linetwo".
        EXPECT_EQ(ReadFile(Pending() / "new" / name), c.stored.empty() ? c.mail : c.stored);
        EXPECT_EQ(ReadFile(PendingLog()), name + "\n");
    }
}

// The stored file is the input less a leading postmark line and its carriage
// returns, byte for byte, whatever the header holds and however the body is
// built; only the header is judged.
TEST_F(FilterCommand, StoredCopyIsTheMailAsReceived)
{
    // 10000 nested multipart levels, none of them closed.
    std::string nested = "From: deep@example.org\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int i = 0; i < 10000; ++i)
        nested += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) +
                  "\"\n\n";
    // A folded field with tab continuation lines, placed ahead of From.
    const std::string dkim =
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel;\n"
        "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
        "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\n";
    struct Case {
        const char* what;
        std::string mail;
        std::optional<std::string> stored;  // none: the mail itself
        int status = 0;
    };
    // A leading postmark line ("From " with no colon) is dropped, while "From the body" in the
    // body is kept. A postmark line alone stores an empty file. The two bounced-sender cases end
    // with 255 and store nothing.
    const std::vector<Case> cases = {
        {"UTF-8 in Subject", "From: a@example.org\nSubject: Gr\xC3\xBC\xC3\x9F" "e\n\nbody\n", std::nullopt},
        {"Latin-1 in Subject", "From: a@example.org\nSubject: Gr\xFC\xDF" "e\n\nbody\n", std::nullopt},
        {"UTF-8 in From's name", "From: J\xC3\xB6rg <j@example.org>\nSubject: s\n\nbody\n", std::nullopt},
        {"Latin-1 in From's name", "From: J\xF6rg <j@example.org>\nSubject: s\n\nbody\n", std::nullopt},
        {"unreadable Date", "From: a@example.org\nDate: sometime next week\n\nbody\n", std::nullopt},
        {"Date with a comment", "From: a@example.org\nDate: Mon, 14 Dec 2026 10:15:00 +0100 (CET)\n\nbody\n",
         std::nullopt},
        {"folded DKIM-Signature", dkim + "From: a@example.org\nSubject: signed\n\nbody\n", std::nullopt},
        {"CRLF line ends", "From: a@example.org\r\nSubject: crlf\r\n\r\nbody\r\nmore\r\n",
         "From: a@example.org\nSubject: crlf\n\nbody\nmore\n"},
        {"postmark line", "From a@example.org  Mon Dec 14 10:15:00 2026\nFrom: a@example.org\n\nFrom the body\n",
         "From: a@example.org\n\nFrom the body\n"},
        {"postmark line only", "From a@example.org  Mon Dec 14 10:15:00 2026\r\n", ""},
        {"no Subject", "From: a@example.org\nTo: b@example.org\n\nbody\n", std::nullopt},
        {"no empty line, no line end", "From: a@example.org\nSubject: s", std::nullopt},
        {"10,000 nested multiparts", nested, std::nullopt},
        {"broken encoded word, bounced sender",
         "From: Spammer <bounce@spam.example>\nX-Any: =?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?=\n\nbuy\n", std::nullopt,
         255},
        {"broken encoded word in From, bounced sender",
         "From: =?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?= (x <a@b.c>) \"<a@b.c>\"\n <bounce@spam.example>\n\nbuy\n",
         std::nullopt, 255},
    };
    // Written once for all cases; only the last two senders match it, and every other mail is
    // deferred.
    WriteFile(Lists() / "bouncelist", "bounce@spam\\.example\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(PendingLog());
        for (const std::string& name : ListDir(Pending() / "new"))
            fs::remove(Pending() / "new" / name);

        const ProgramResult r = Run({}, c.mail);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        // A bounced mail must leave the Maildir with no file at all.
        if (c.status != 0) {
            EXPECT_TRUE(StoredFiles().empty());
            continue;
        }
        const std::string name = OnlyNewFile(Pending());
        // value_or falls back to the mail itself when no stored form is given.
        EXPECT_EQ(ReadFile(Pending() / "new" / name), c.stored.value_or(c.mail));
        EXPECT_EQ(StoredFiles(), std::vector<std::string>{".Pending/new/" + name});
    }
}

TEST_F(FilterCommand, ListsDecideInOrderBounceBlackWhite)
{
    struct Case {
        const char* bounce;
        const char* black;
        const char* white;
        const char* status;
        int exitStatus;
        const char* folder;  // where the mail is stored, or nullptr
    };
    // Bounce wins over black and black over white. "ALICE@.*" bouncing the lower-case sender shows
    // that matching ignores case. In the last case "example\.org" does not match the sender, so a
    // pattern must match the whole address, not a part of it.
    const std::vector<Case> cases = {
        {"", "", "", "defer", 0, ".Pending/new"},
        {"", "", "alice@example\\.org\n", "accept", 0, "new"},
        {"", ".*@example\\.org\n", "alice@example\\.org\n", "drop", 0, nullptr},
        {"ALICE@.*\n", ".*@example\\.org\n", "alice@example\\.org\n", "bounce", 255, nullptr},
        {"nobody@example\\.org\n", "example\\.org\n", "bob@.*\n", "defer", 0, ".Pending/new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // All three lists are rewritten for each case, so no pattern carries over.
        WriteFile(Lists() / "bouncelist", c.bounce);
        WriteFile(Lists() / "blacklist", c.black);
        WriteFile(Lists() / "whitelist", c.white);
        WriteFile(IncomingLog(), "");
        // Both folders are recreated empty with cur, new and tmp, so StoredFiles sees only this
        // run's mail.
        fs::remove_all(Maildir());
        for (const fs::path& folder : {Maildir(), Pending()})
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(folder / sub);

        const ProgramResult r = Run({}, PlainMail);
        EXPECT_EQ(r.status, c.exitStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(IncomingLog()), PlainRecord + "Status: " + c.status + "\n\n");
        const std::vector<std::string> stored = StoredFiles();
        if (c.folder == nullptr) {
            EXPECT_TRUE(stored.empty());
        } else {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(fs::path(stored[0]).parent_path().string(), c.folder);
            EXPECT_EQ(ReadFile(Maildir() / stored[0]), PlainStored);
        }
        // The pending log is created only for a deferred mail.
        EXPECT_EQ(fs::exists(PendingLog()), std::string(c.status) == "defer");
        fs::remove(PendingLog());
    }
}

// A display name holding "@" is no address: the lists judge the one in
// brackets, and the record shows the field as the sender wrote it.
TEST_F(FilterCommand, DisplayNameWithAtSignIsNotJudged)
{
    WriteFile(Lists() / "bouncelist", "spammer@bad\\.com\n");
    WriteFile(Lists() / "whitelist", "bob@good\\.com\n");
    const std::string mail =
        "Date: Mon, 14 Dec 2026 10:15:00 +0100\nFrom: spammer@bad.com <bob@good.com>\nSubject: Lunch\n\nbody\n";
    const ProgramResult r = Run({}, mail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The field is recorded as written, without the quotes that PlainRecord shows around a plain
    // display name.
    EXPECT_EQ(ReadFile(IncomingLog()),
              "Date: Mon, 14 Dec 2026 10:15:00 +0100\nFrom: spammer@bad.com <bob@good.com>\nSubject: Lunch\n"
              "Status: accept\n\n");
    const std::string name = OnlyNewFile(Maildir());
    EXPECT_EQ(ReadFile(Maildir() / "new" / name), mail);
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{"new/" + name});
}

// One mailbox is one address for the lists, however its sender spells it;
// brackets win also when never closed, and brackets that hold nothing judge
// no address. A mailbox that the library reads otherwise is recorded as
// written.
TEST_F(FilterCommand, FirstMailboxIsJudgedInOneForm)
{
    WriteFile(Lists() / "bouncelist", "bouncer@evil\\.com\n");
    WriteFile(Lists() / "whitelist", "boss@good\\.com\n");
    const struct {
        const char* from;
        int status;
        const char* recorded;
        const char* verdict;
        const char* folder;  // where the mail is stored, or nullptr
    } cases[] = {
        {"(foo) bouncer(bar)@ (bird) evil.com (bog)", 255, "(foo) bouncer(bar)@ (bird) evil.com (bog)", "bounce",
         nullptr},
        {"boss@good.com <bouncer@evil.com", 255, "boss@good.com <bouncer@evil.com", "bounce", nullptr},
        {"Boss <\"boss\"@good.com>", 0, "\"Boss\" <boss@good.com>", "accept", "new"},
        {"bouncer@evil.com <>", 0, "bouncer@evil.com <>", "defer (Invalid message: No FROM field.)",
         ".Pending/new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        WriteFile(IncomingLog(), "");
        const std::string mail = std::string("Date: Mon, 14 Dec 2026 10:15:00 +0100\nFrom: ") + c.from +
                                 "\nSubject: Lunch\n\nbody\n";
        const ProgramResult r = Run({}, mail);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(IncomingLog()), std::string("Date: Mon, 14 Dec 2026 10:15:00 +0100\nFrom: ") +
                                               c.recorded + "\nSubject: Lunch\nStatus: " + c.verdict + "\n\n");
        const std::vector<std::string> stored = StoredFiles();
        if (c.folder == nullptr) {
            EXPECT_TRUE(stored.empty());
        } else if (stored.size() != 1) {
            ADD_FAILURE() << stored.size() << " mails stored";
        } else {
            EXPECT_EQ(fs::path(stored[0]).parent_path().string(), c.folder);
            EXPECT_EQ(ReadFile(Maildir() / stored[0]), mail);
        }
        EXPECT_EQ(fs::exists(PendingLog()), c.folder != nullptr && std::string(c.folder) == ".Pending/new");
        // Removes this case's files, so the next case sees only its own.
        for (const std::string& name : stored)
            fs::remove(Maildir() / name);
        fs::remove(PendingLog());
    }
}

TEST_F(FilterCommand, NoDeliveryAndDisplayFlags)
{
    // The PlainMail sender is bounced in every run until the lists are changed below.
    WriteFile(Lists() / "bouncelist", "alice@example\\.org\n");
    const std::string bounced = PlainRecord + "Status: bounce\n\n";

    // With -d the record goes to standard output, and the bounce text still goes to standard
    // error.
    ProgramResult r = Run({"-d"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, bounced);
    EXPECT_EQ(r.err, "Email sender is rejected by this recipient.\n");

    // A repeated -n is accepted, and -n keeps the bounce text off standard error while the status
    // stays 255.
    r = Run({"-n", "-d", "-n"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, bounced);
    EXPECT_EQ(r.err, "");

    r = Run({"-n"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // -n does not stop recording: all three runs are in the log.
    EXPECT_EQ(ReadFile(IncomingLog()), bounced + bounced + bounced);

    // Judged and recorded, but nothing stored.
    WriteFile(Lists() / "bouncelist", "");
    WriteFile(Lists() / "whitelist", "alice@example\\.org\n");
    // Accepted and recorded, but -n stores no file and writes no pending log.
    r = Run({"-n"}, PlainMail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(IncomingLog()), bounced + bounced + bounced + PlainRecord + "Status: accept\n\n");
    EXPECT_TRUE(StoredFiles().empty());
    EXPECT_FALSE(fs::exists(PendingLog()));
}

TEST_F(FilterCommand, AcceptedMailGoesIntoNew)
{
    WriteFile(Lists() / "whitelist", "alice@example\\.org\n");
    const ProgramResult r = Run({}, PlainMail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string name = OnlyNewFile(Maildir());
    EXPECT_EQ(ReadFile(Maildir() / "new" / name), PlainStored);
    // An empty tmp means the copy was moved into new, not left behind.
    EXPECT_TRUE(ListDir(Maildir() / "tmp").empty());
    EXPECT_FALSE(fs::exists(PendingLog()));
}

// Nothing recorded, nothing stored, status 255, whatever the flags.
TEST_F(FilterCommand, UnusableListStopsBeforeRecord)
{
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string message;
        // Each case may give its own mail; the runaway case needs a sender of 200 'a's.
        std::string mail = PlainMail;
    };
    // Paths in these messages are wrapped in double quotes inside single quotes.
    const std::string bounce = "'\"" + (Lists() / "bouncelist").string() + "\"'";
    const std::string black = "'\"" + (Lists() / "blacklist").string() + "\"'";
    const std::vector<Case> cases = {
        {"missing bounce list", [&] { fs::remove(Lists() / "bouncelist"); }, "Can't open file " + bounce},
        {"invalid pattern", [&] { WriteFile(Lists() / "bouncelist", "nobody@x\\.org\n\\(alice\n"); },
         "Invalid pattern '\\(alice' in file " + bounce + ": Unmatched ( or \\("},
        {"invalid black list line", [&] { WriteFile(Lists() / "blacklist", "[a-\n"); },
         "Invalid pattern '[a-' in file " + black + ": Unmatched [, [^, [:, [., or [="},
        // Back-tracking without end on a sender of this size, stopped at the step limit.
        {"runaway pattern", [&] { WriteFile(Lists() / "bouncelist", "\\(a*\\)*\\1[xy]@example\\.org\n"); },
         "Pattern '\\(a*\\)*\\1[xy]@example\\.org' in file " + bounce + " exceeds the matching limits.",
         "From: <" + std::string(200, 'a') + "@example.org>\n\nhi\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All lists are cleared first, so only the spoilt list can cause the error.
        for (const char* list : {"bouncelist", "blacklist", "whitelist"})
            WriteFile(Lists() / list, "");
        c.spoil();
        const ProgramResult r = Run({"-d"}, c.mail);
        EXPECT_EQ(r.status, 255);
        // Even with -d nothing reaches standard output: the error comes before any record is made.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Halvo Match error: " + c.message + "\n");
        EXPECT_EQ(ReadFile(IncomingLog()), "");
        EXPECT_TRUE(StoredFiles().empty());
        EXPECT_FALSE(fs::exists(PendingLog()));
    }
}

TEST_F(FilterCommand, ListsAreNotReadForMailWithoutSenderOrAfterAHit)
{
    // The blacklist is missing and the other two lists hold an invalid pattern; none of them may
    // be read in the runs below.
    fs::remove(Lists() / "blacklist");
    WriteFile(Lists() / "whitelist", "\\(\n");
    WriteFile(Lists() / "bouncelist", "\\(\n");
    // A mail with no sender is deferred without opening any list.
    ProgramResult r = Run({"-n"}, "Subject: hi\n\nno sender\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // The first line matches and bounces the mail, so the invalid second line and the missing
    // blacklist are never reached.
    WriteFile(Lists() / "bouncelist", "alice@example\\.org\n\\(\n");
    r = Run({"-n"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    // Both runs are recorded despite -n.
    EXPECT_EQ(ReadFile(IncomingLog()),
              "Date: \nFrom: \nSubject: hi\nStatus: defer (Invalid message: No FROM field.)\n\n" + PlainRecord +
                  "Status: bounce\n\n");
}

// A mail that was stored nowhere is never reported as delivered.
TEST_F(FilterCommand, FailedDeliveryKeepsMailWithTheDeliveryChain)
{
    struct Case {
        const char* what;
        fs::path spoilt;  // a directory replaced by a plain file
        std::function<std::string()> message;
    };
    // With "no tmp" the copy cannot be written at all; with "no new" it is written to tmp but
    // cannot be renamed into new.
    const std::vector<Case> cases = {
        {"no tmp", Pending() / "tmp",
         [&] { return "Can't open file \"" + (Pending() / "tmp").string() + "/"; }},
        {"no new", Pending() / "new", [&] { return "Error: 'Not a directory' trying to rename from '\""; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is replaced by an empty plain file, and restored after the run.
        fs::remove_all(c.spoilt);
        WriteFile(c.spoilt, "");
        const ProgramResult r = Run({}, PlainMail);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Halvo error: " + c.message(), 0), 0u) << r.err;
        // A mail that was not stored is not listed in the pending log.
        EXPECT_FALSE(fs::exists(PendingLog()));
        EXPECT_FALSE(fs::exists(halvo_test::LockFileOf(user)));
        fs::remove(c.spoilt);
        fs::create_directory(c.spoilt);
    }
    // The mail that could not be renamed gave its room in tmp back.
    EXPECT_EQ(ListDir(Pending() / "tmp"), std::vector<std::string>{});
}

TEST_F(FilterCommand, ExactFailureMessagesOfDelivery)
{
    fs::remove_all(Pending() / "tmp");
    ProgramResult r = Run({}, PlainMail);
    ASSERT_EQ(r.status, 75);
    // The message names the full tmp path with a file name in the Maildir form, and ends with "
    // for output.".
    const std::regex cantOpen("Halvo error: Can't open file \"" + (Pending() / "tmp").string() +
                              "/([0-9]+\\.[0-9]+\\.[^\"/]+)\" for output\\.\n");
    EXPECT_TRUE(std::regex_match(r.err, cantOpen)) << r.err;

    fs::create_directory(Pending() / "tmp");
    fs::remove_all(Pending() / "new");
    r = Run({}, PlainMail);
    ASSERT_EQ(r.status, 75);
    const std::string tmp = (Pending() / "tmp").string();
    const std::string nw = (Pending() / "new").string();
    const std::regex renameFailed("Halvo error: Error: 'No such file or directory' trying to rename from '\"" + tmp +
                                  "/([0-9.]+[^\"/]+)\"' to '\"" + nw + "/([0-9.]+[^\"/]+)\"'\\.\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, renameFailed)) << r.err;
    // The same file name on both sides of the failed rename.
    EXPECT_EQ(m[1], m[2]);
}

// The deferred mail is stored; a retry would store it twice.
TEST_F(FilterCommand, StoredDeferralWithoutPendingLogLineEndsWithZero)
{
    // A directory in place of the pending log means its line cannot be written.
    fs::create_directory(PendingLog());
    const ProgramResult r = Run({}, PlainMail);
    // The mail is already in Pending/new, so the run still reports 0, together with the error
    // text.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Halvo error: Can't open 'pending' file '\"pending.log\"'.\n");
    const std::string name = OnlyNewFile(Pending());
    EXPECT_EQ(ReadFile(Pending() / "new" / name), PlainStored);
}

TEST_F(FilterCommand, ReadErrorOnInputStoresNothing)
{
    // A directory as standard input: every read fails. A closed standard
    // input must not turn the next file opened (the lock file) into the mail.
    const struct {
        const char* redirect;
        const char* reason;
    } cases[] = {{"< /", "Is a directory"}, {"<&-", "Bad file descriptor"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect);
        ProgramOptions options;
        // sh passes the argument after the command string as $0, so the redirection applies when
        // exec starts the filter with -d.
        options.args = {"-c", std::string("exec \"$0\" -d ") + c.redirect, HALVO_FILTER_BIN};
        options.env = home.Environment();
        const ProgramResult r = RunProgram("/bin/sh", options);
        // As with every read failure, the mail stays with the delivery chain.
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(IncomingLog()), "");
        EXPECT_TRUE(StoredFiles().empty());
        EXPECT_FALSE(fs::exists(PendingLog()));
        // The lock file must be gone even though the run failed.
        EXPECT_FALSE(fs::exists(halvo_test::LockFileOf(user)));
    }
}

}  // namespace
