// halvo-filter as the mail delivery chain runs it: a temporary home, a user
// word of its own, the mail on standard input.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using halvo_test::ListDir;
using halvo_test::ProcessOptions;
using halvo_test::ProcessResult;
using halvo_test::ReadFile;
using halvo_test::RunProcess;
using halvo_test::WriteFile;

namespace {

const std::string UsageText =
    "Usage: halvo-filter [-d] [-n] [-v | --version]\n"
    "  with mail message as standard input.\n"
    "  where -d = Log results to display.\n"
    "        -n = No delivery to folder.\n"
    "        -v, --version = Print the version.\n";

const std::string PlainMail =
    "Return-Path: <alice@example.org>\n"
    "Date: Mon, 14 Dec 2026 10:15:00 +0100\n"
    "From: Alice Example <alice@example.org>\n"
    "To: bob@localhost\n"
    "Subject: Lunch\n"
    "\n"
    "Hello Bob,\n"
    "see you at noon.\n";

const std::string PlainRecord =
    "Date: Mon, 14 Dec 2026 10:15:00 +0100\n"
    "From: \"Alice Example\" <alice@example.org>\n"
    "Subject: Lunch\n";

// The stored copy: what the mail library generates again from the parsed mail.
const std::string PlainStored =
    "Return-Path: <alice@example.org>\n"
    "Date: Mon, 14 Dec 2026 10:15:00 +0100\n"
    "From: \"Alice Example\" <alice@example.org>\n"
    "To: bob@localhost\n"
    "Subject: Lunch\n"
    "\n"
    "Hello Bob,\n"
    "see you at noon.\n";

// A home with the per-user directory and the Maildir in place, so that the
// lists can be written before the first run.
class FilterCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Lists());
        for (const char* list : {"bouncelist", "blacklist", "whitelist"})
            WriteFile(Lists() / list, "");
        WriteFile(IncomingLog(), "");
        for (const fs::path& folder : {Maildir(), Pending()})
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(folder / sub);
    }

    fs::path Halvo() const { return home.Path() / ".halvo"; }
    fs::path Lists() const { return Halvo() / "lists"; }
    fs::path IncomingLog() const { return Halvo() / "incoming.log"; }
    fs::path PendingLog() const { return Halvo() / "pending.log"; }
    fs::path Maildir() const { return home.Path() / "Maildir"; }
    fs::path Pending() const { return Maildir() / ".Pending"; }

    ProcessResult Run(const std::vector<std::string>& args, const std::string& input)
    {
        ProcessOptions options;
        options.args = args;
        options.input = input;
        options.env["HOME"] = home.String();
        options.env["USER"] = user;
        return RunProcess(HALVO_FILTER_BIN, options);
    }

    // Every file below the Maildir, as paths relative to it.
    std::vector<std::string> StoredFiles() const
    {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Maildir()))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), Maildir()).string());
        return files;
    }

    // The single file in a folder's "new", checked for the Maildir name form.
    std::string OnlyNewFile(const fs::path& folder) const
    {
        const std::vector<std::string> names = ListDir(folder / "new");
        EXPECT_EQ(names.size(), 1u);
        if (names.size() != 1)
            return std::string();
        EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]+\\.[0-9]+\\.[^./][^/]*"))) << names[0];
        return names[0];
    }

    halvo_test::TempDir home;
    std::string user = halvo_test::UniqueUser("filter");
};

TEST(FilterCommandLine, UnknownArgumentsPrintUsageAndFail)
{
    const std::vector<std::vector<std::string>> cases = {
        {""}, {"-h"}, {"--help"}, {"-dn"}, {"-D"}, {"-V"}, {"--versions"}, {"-x", "-v"}, {"-d", "-n", "-q"},
    };
    for (const auto& args : cases) {
        ProcessOptions options;
        options.args = args;
        options.env["HOME"] = std::nullopt;
        const ProcessResult r = RunProcess(HALVO_FILTER_BIN, options);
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
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"--version"}, {"-v", "-x"}, {"-d", "-n", "--version", "bogus"},
    };
    for (const auto& args : cases) {
        ProcessOptions options;
        options.args = args;
        options.env["HOME"] = std::nullopt;  // neither HOME nor an engine is needed
        const ProcessResult r = RunProcess(HALVO_FILTER_BIN, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Version: 0.2\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(FilterCommandLine, HomeUnsetOrEmpty)
{
    ProcessOptions options;
    options.env["HOME"] = std::nullopt;
    options.env["USER"] = halvo_test::UniqueUser("nohome");
    options.input = PlainMail;
    ProcessResult r = RunProcess(HALVO_FILTER_BIN, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No HOME environment variable.\n");

    options.env["HOME"] = "";
    r = RunProcess(HALVO_FILTER_BIN, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Halvo error: chdir (): No such file or directory\n\n");
}

TEST_F(FilterCommand, FirstRunCreatesTreeAndDefersUnknownSender)
{
    fs::remove_all(Halvo());
    fs::remove_all(Maildir());

    const ProcessResult r = Run({}, PlainMail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(IncomingLog()), PlainRecord + "Status: defer\n\n");

    const std::string name = OnlyNewFile(Pending());
    EXPECT_EQ(ReadFile(Pending() / "new" / name), PlainStored);
    EXPECT_EQ(ReadFile(PendingLog()), name + "\n");
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{".Pending/new/" + name});
    EXPECT_FALSE(fs::exists("/tmp/halvo.lock." + user));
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
    const std::string noFrom = "defer (Invalid message: No FROM field.)";
    const std::vector<Case> cases = {
        {"plain", PlainMail, PlainRecord, "defer", PlainStored},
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
         "defer",
         "From: \"Bob\" <bob@example.net>\n"
         "To: carol@example.com\n"
         "Date: Tue, 15 Dec 2026 08:00:00 +0000\n"
         "Subject: Report attached\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=XYZ\n"
         "\n"
         "This is a multi-part message in MIME format. Your mail reader does not\n"
         "understand MIME message format.\n"
         "--XYZ\n"
         "Content-Type: text/plain; charset=us-ascii\n"
         "\n"
         "See the attachment.\n"
         "--XYZ\n"
         "Content-Type: application/octet-stream; name=r.bin\n"
         "Content-Disposition: attachment; filename=r.bin\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
         "--XYZ--\n"},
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
         "Subject: =?ISO-8859-1?Q?caf=E9?= and =?UTF-8?Q?=C3=BCber?=\n"
         "Date: Wed, 16 Dec 2026 09:30:00 -0500\n"
         "\n"
         "line one\n"
         "linetwo\n"},
        {"no From, Date or Subject", "To: x@example.com\n\nbody only\n", "Date: \nFrom: \nSubject: \n", noFrom,
         "To: x@example.com\nSubject: \n\nbody only\n"},
        {"empty input", "", "Date: \nFrom: \nSubject: \n", noFrom, "Subject: \n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(IncomingLog(), "");
        fs::remove(PendingLog());
        for (const std::string& name : ListDir(Pending() / "new"))
            fs::remove(Pending() / "new" / name);

        const std::string record = c.record + "Status: " + c.status + "\n\n";
        const ProcessResult r = Run({"-d"}, c.mail);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, record);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(IncomingLog()), record);
        const std::string name = OnlyNewFile(Pending());
        EXPECT_EQ(ReadFile(Pending() / "new" / name), c.stored);
        EXPECT_EQ(ReadFile(PendingLog()), name + "\n");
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
    const std::vector<Case> cases = {
        {"", "", "", "defer", 0, ".Pending/new"},
        {"", "", "alice@example\\.org\n", "accept", 0, "new"},
        {"", ".*@example\\.org\n", "alice@example\\.org\n", "drop", 0, nullptr},
        {"ALICE@.*\n", ".*@example\\.org\n", "alice@example\\.org\n", "bounce", 255, nullptr},
        {"nobody@example\\.org\n", "example\\.org\n", "bob@.*\n", "defer", 0, ".Pending/new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        WriteFile(Lists() / "bouncelist", c.bounce);
        WriteFile(Lists() / "blacklist", c.black);
        WriteFile(Lists() / "whitelist", c.white);
        WriteFile(IncomingLog(), "");
        fs::remove_all(Maildir());
        for (const fs::path& folder : {Maildir(), Pending()})
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(folder / sub);

        const ProcessResult r = Run({}, PlainMail);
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
        EXPECT_EQ(fs::exists(PendingLog()), std::string(c.status) == "defer");
        fs::remove(PendingLog());
    }
}

TEST_F(FilterCommand, NoDeliveryAndDisplayFlags)
{
    WriteFile(Lists() / "bouncelist", "alice@example\\.org\n");
    const std::string bounced = PlainRecord + "Status: bounce\n\n";

    ProcessResult r = Run({"-d"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, bounced);
    EXPECT_EQ(r.err, "Email sender is rejected by this recipient.\n");

    r = Run({"-n", "-d", "-n"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, bounced);
    EXPECT_EQ(r.err, "");

    r = Run({"-n"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(IncomingLog()), bounced + bounced + bounced);

    // Judged and recorded, but nothing stored.
    WriteFile(Lists() / "bouncelist", "");
    WriteFile(Lists() / "whitelist", "alice@example\\.org\n");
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
    const ProcessResult r = Run({}, PlainMail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string name = OnlyNewFile(Maildir());
    EXPECT_EQ(ReadFile(Maildir() / "new" / name), PlainStored);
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
        std::string mail = PlainMail;
    };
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
        for (const char* list : {"bouncelist", "blacklist", "whitelist"})
            WriteFile(Lists() / list, "");
        c.spoil();
        const ProcessResult r = Run({"-d"}, c.mail);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Halvo Match error: " + c.message + "\n");
        EXPECT_EQ(ReadFile(IncomingLog()), "");
        EXPECT_TRUE(StoredFiles().empty());
        EXPECT_FALSE(fs::exists(PendingLog()));
    }
}

TEST_F(FilterCommand, ListsAreNotReadForMailWithoutSenderOrAfterAHit)
{
    fs::remove(Lists() / "blacklist");
    WriteFile(Lists() / "whitelist", "\\(\n");
    WriteFile(Lists() / "bouncelist", "\\(\n");
    ProcessResult r = Run({"-n"}, "Subject: hi\n\nno sender\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    WriteFile(Lists() / "bouncelist", "alice@example\\.org\n\\(\n");
    r = Run({"-n"}, PlainMail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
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
    const std::vector<Case> cases = {
        {"no tmp", Pending() / "tmp",
         [&] { return "Can't open file \"" + (Pending() / "tmp").string() + "/"; }},
        {"no new", Pending() / "new", [&] { return "Error: 'Not a directory' trying to rename from '\""; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(c.spoilt);
        WriteFile(c.spoilt, "");
        const ProcessResult r = Run({}, PlainMail);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Halvo error: " + c.message(), 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(PendingLog()));
        EXPECT_FALSE(fs::exists("/tmp/halvo.lock." + user));
        fs::remove(c.spoilt);
        fs::create_directory(c.spoilt);
    }
    // The mail that could not be renamed is still whole in tmp.
    const std::vector<std::string> left = ListDir(Pending() / "tmp");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(ReadFile(Pending() / "tmp" / left[0]), PlainStored);
}

TEST_F(FilterCommand, ExactFailureMessagesOfDelivery)
{
    fs::remove_all(Pending() / "tmp");
    ProcessResult r = Run({}, PlainMail);
    ASSERT_EQ(r.status, 75);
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
    EXPECT_EQ(m[1], m[2]);
}

// The deferred mail is stored; a retry would store it twice.
TEST_F(FilterCommand, StoredDeferralWithoutPendingLogLineEndsWithZero)
{
    fs::create_directory(PendingLog());
    const ProcessResult r = Run({}, PlainMail);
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
        ProcessOptions options;
        options.args = {"-c", std::string("exec \"$0\" -d ") + c.redirect, HALVO_FILTER_BIN};
        options.env["HOME"] = home.String();
        options.env["USER"] = user;
        const ProcessResult r = RunProcess("/bin/sh", options);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(IncomingLog()), "");
        EXPECT_TRUE(StoredFiles().empty());
        EXPECT_FALSE(fs::exists(PendingLog()));
        EXPECT_FALSE(fs::exists("/tmp/halvo.lock." + user));
    }
}

}  // namespace
