// halvo-server run as a web server runs it: CGI environment in, page out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_util.h"
#include "lock_file.h"
#include "quote.h"
#include "program.h"
#include "test_account.h"
#include "temp_dir.h"
#include "web_expected.h"

namespace fs = std::filesystem;
using halvo_test::ProgramOptions;
using halvo_test::ProgramResult;
using halvo_test::ReadFile;
using halvo_test::RunProgram;
using halvo_test::TestAccount;
using halvo_test::TempDir;
using halvo_test::UniqueUser;
using halvo_test::WriteFile;
using web_expected::ExpectedMenu;
using web_expected::LogPage;
using web_expected::Response;
using web_expected::TablePage;

namespace {

// Path to the server binary, supplied by the build as a macro. Every test runs it except the lock
// tests, which use HALVO_SERVER_TEST_BIN because they set the HALVO_TEST_LOCK_* variables.
const std::string Server = HALVO_SERVER_BIN;
// The prefix that menu links carry by default. With debug-webserver=true in the config, the menu
// test expects "/cgi-bin/halvo-server" instead.
const std::string DefaultPrefix = "/halvo/halvo.cgi";

// A GET request for the query string (unset when nullopt), served from HOME.
ProgramOptions Request(std::optional<std::string> query, const std::string& home)
{
    // A nullopt entry leaves that variable unset. REMOTE_USER and CONTENT_LENGTH are unset
    // explicitly, so by default the request runs under the caller's own identity with no body,
    // whatever the runner's environment holds. USER is the lock word for such runs.
    ProgramOptions options;
    options.env = {
        {"QUERY_STRING", query},       {"REQUEST_METHOD", "GET"}, {"HOME", home},
        {"USER", UniqueUser("web")},   {"REMOTE_USER", std::nullopt},
        {"CONTENT_LENGTH", std::nullopt},
    };
    return options;
}

// The request as a process of the account sends it.
ProgramOptions AsAccount(ProgramOptions options, uid_t uid, gid_t gid)
{
    // Only the root tests use this, to send the request from a test account or from the web server
    // account instead of from the test process.
    options.runAs = halvo_test::Identity{uid, gid};
    return options;
}

// This is the first line the server appends to .halvo/halvo.log for each request. The query
// appears as given, undecoded, so "log&x=1" and "%6Cog" show up unchanged.
std::string TraceLine(const std::string& query)
{
    return "DEBUG:  queryString = '" + query + "'\n";
}

// Traces from successive requests pile up in one file, as the log page test shows. Tests that
// compare one request's trace remove the file before that request.
std::string Trace(const fs::path& home)
{
    return ReadFile(home / ".halvo" / "halvo.log");
}

// DoListFile prints this quoted form both in its heading and in its trace line.
std::string QuotedLogPath(const fs::path& home)
{
    return QuotePath(home / ".halvo" / "incoming.log");
}

// Success means exit 0, nothing on standard error, and standard output exactly the header plus the
// page. The what argument only labels failures inside loops.
void ExpectPage(const ProgramResult& r, const std::string& body, const std::string& what = "")
{
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.out, Response(body)) << what;
}

// A refusal exits with 255 and prints the exact message. Standard output stays empty, so not even
// the Content-Type header is sent.
void ExpectRefusal(const ProgramResult& r, const std::string& message)
{
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
}

// Served under the caller's own identity, the lock word comes from USER; one
// with "/" would name a file outside /tmp and is refused before any page.
TEST(WebServer, UserWithASlashIsRefused)
{
    TempDir home;
    ProgramOptions options = Request("", home.String());
    // The "../" prefix puts a slash in the word, which would make /tmp plus the word name a file
    // outside /tmp.
    const std::string word = "../" + UniqueUser("web");
    options.env["USER"] = word;
    ExpectRefusal(RunProgram(Server, options),
                  "Halvo error: lock word (" + QuotePath(word) + "): holds a \"/\", so it names no file in /tmp\n\n");
    // The home stays empty, so the refusal comes before the .halvo tree is built.
    EXPECT_EQ(halvo_test::ListDir(home.Path()), std::vector<std::string>{});
}

TEST(WebServer, QueryStringChoosesThePage)
{
    TempDir home;
    // An unset query string is traced just like an empty one. This first run also builds the
    // .halvo tree that the writes below fill.
    const ProgramResult first = RunProgram(Server, Request(std::nullopt, home.String()));
    ExpectPage(first, ExpectedMenu(home.String(), DefaultPrefix), "no query string");
    EXPECT_EQ(Trace(home.Path()), TraceLine("") + "DoMainMenu\n");

    // The table pages show nothing of what the lists and the pending log hold.
    for (const char* list : {"blacklist", "bouncelist", "whitelist"})
        WriteFile(home.Path() / ".halvo" / "lists" / list, "somebody@example\\.org\n");
    WriteFile(home.Path() / ".halvo" / "pending.log", "1.2.host\n");

    struct Case {
        std::string query, body, label;
    };
    const std::string menu = ExpectedMenu(home.String(), DefaultPrefix);
    // Page names are matched exactly. Upper case, added parameters, percent-encoding and a
    // trailing space all fall back to the menu. So does "settings", even though the menu links to
    // it.
    const std::vector<Case> cases = {
        {"", menu, "DoMainMenu"},
        {"settings", menu, "DoMainMenu"},
        {"LOG", menu, "DoMainMenu"},
        {"log&x=1", menu, "DoMainMenu"},
        {"%6Cog", menu, "DoMainMenu"},
        {"pending ", menu, "DoMainMenu"},
        {"pending", TablePage("ORVEK Pending"), "DoPending"},
        {"blacklist", TablePage("ORVEK List BlackList"), "DoListBlackList"},
        {"bouncelist", TablePage("ORVEK List BounceList"), "DoListBounceList"},
        {"whitelist", TablePage("ORVEK List WhiteList"), "DoListWhiteList"},
    };
    for (const auto& c : cases) {
        // Removing the trace first leaves it holding only this case's request.
        fs::remove(home.Path() / ".halvo" / "halvo.log");
        ExpectPage(RunProgram(Server, Request(c.query, home.String())), c.body, c.query);
        EXPECT_EQ(Trace(home.Path()), TraceLine(c.query) + c.label + "\n") << c.query;
    }
}

TEST(WebServer, LogPageShowsTheIncomingLogEscaped)
{
    TempDir home;
    // The first run builds the tree so that incoming.log can be placed in it. It also leaves the
    // menu entry at the start of the trace.
    ASSERT_EQ(RunProgram(Server, Request("", home.String())).status, 0);
    const fs::path trace = home.Path() / ".halvo" / "halvo.log";
    const std::string afterMenu = TraceLine("") + "DoMainMenu\n";

    // The log holds quotes, angle brackets and an ampersand to exercise escaping. Its last line
    // "Date: x" has no newline, but the expected page ends it with one.
    WriteFile(home.Path() / ".halvo" / "incoming.log",
              "Date: Mon, 1 Jan 2024 10:00:00 +0000\nFrom: \"Ann\" <ann@example.org>\n"
              "Subject: fish & chips\nStatus: accept\n\nDate: x");
    ExpectPage(RunProgram(Server, Request("log", home.String())),
               LogPage(QuotedLogPath(home.Path()),
                       "Date: Mon, 1 Jan 2024 10:00:00 +0000\nFrom: &quot;Ann&quot; &lt;ann@example.org&gt;\n"
                       "Subject: fish &amp; chips\nStatus: accept\n\nDate: x\n"));
    // The log page traces DoListLog and then a line labelled DoListWhiteList that names the
    // incoming log. That label is what the server writes.
    const std::string logTrace =
        TraceLine("log") + "DoListLog\n" + "DoListWhiteList: " + QuotedLogPath(home.Path()) + "\n";
    EXPECT_EQ(ReadFile(trace), afterMenu + logTrace);

    // Without an incoming log, the page is still served with an empty pre block and the same
    // trace. A missing log is not a failure.
    fs::remove(home.Path() / ".halvo" / "incoming.log");
    ExpectPage(RunProgram(Server, Request("log", home.String())), LogPage(QuotedLogPath(home.Path()), ""),
               "missing incoming log");
    // The trace is appended to, never truncated: the menu entry and the first log request are
    // still there.
    EXPECT_EQ(ReadFile(trace), afterMenu + logTrace + logTrace);
}

TEST(WebServer, MenuLinksFollowTheConfigurationAndTheHomeDirectory)
{
    TempDir dir;
    const fs::path debugHome = dir.Path() / "debug";
    fs::create_directory(debugHome);
    // This run builds .halvo, so the config file can then be written inside it.
    ASSERT_EQ(RunProgram(Server, Request("", debugHome.string())).status, 0);
    WriteFile(debugHome / ".halvo" / "config", "debug-webserver=true\n");
    // The query "settings" still yields the menu, but with the debug option its links carry the
    // other prefix.
    const ProgramResult debug = RunProgram(Server, Request("settings", debugHome.string()));
    ExpectPage(debug, ExpectedMenu(debugHome.string(), "/cgi-bin/halvo-server"));

    // The home directory is filled in first, so a prefix placeholder in it is
    // filled too, while a second home placeholder stays.
    const fs::path oddHome = dir.Path() / "a$HTML_PREFIX-$HOME_DIR";
    // Example: the home "<dir>/a$HTML_PREFIX-$HOME_DIR" is put in first. Filling the prefix then
    // turns it into "<dir>/a/halvo/halvo.cgi-$HOME_DIR", and the "$HOME_DIR" carried in by the
    // home is left unfilled.
    fs::create_directory(oddHome);
    ExpectPage(RunProgram(Server, Request("", oddHome.string())),
               ExpectedMenu((dir.Path() / "a/halvo/halvo.cgi-$HOME_DIR").string(), DefaultPrefix));
}

TEST(WebServer, RequestOfAnyMethodIsServedFromItsQueryStringAlone)
{
    TempDir home;
    struct Case {
        std::string method;
        std::optional<std::string> length;
        std::string body;
    };
    // The cases cover an exact length, a length beyond the body, a negative or huge length,
    // another method, and no length at all. Each is served the pending table from its query string
    // alone.
    const std::vector<Case> cases = {
        {"POST", "3", "a=b"},
        {"POST", "10", "a=b"},  // shorter than announced
        {"POST", "-5", ""},
        {"POST", "99999999999999", ""},
        {"PUT", "4", "x=yz"},
        {"POST", std::nullopt, "a=b"},
    };
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.length.value_or("(no length)");
        ProgramOptions request = Request("pending", home.String());
        request.env["REQUEST_METHOD"] = c.method;
        // A nullopt length removes CONTENT_LENGTH altogether.
        request.env["CONTENT_LENGTH"] = c.length;
        // The body arrives on standard input, as a web server would send it.
        request.input = c.body;
        fs::remove(home.Path() / ".halvo" / "halvo.log");
        ExpectPage(RunProgram(Server, request), TablePage("ORVEK Pending"), what);
        EXPECT_EQ(Trace(home.Path()), TraceLine("pending") + "DoPending\n") << what;
    }
}

// The announced body is read to its end and dropped, so that the web server
// never writes into a socket that the program closed unread (the reset can
// cost the client the whole answer). Through a pipe, the writer sees whether
// the program took all of it: an unread rest ends in EPIPE.
TEST(WebServer, AnnouncedBodyIsReadToItsEndAndDropped)
{
    TempDir home;
    const fs::path fifo = home.Path() / "body";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // One MiB is more than a pipe buffer holds by default on Linux, so the writer cannot finish
    // unless the server reads. SIGPIPE is ignored next, so an early close shows up as EPIPE from
    // the write instead of killing the test.
    const std::string body(1 << 20, 'x');
    ::signal(SIGPIPE, SIG_IGN);

    // This starts as a failure text and is cleared only when the whole body has been written. A
    // writer that never finished therefore fails the check.
    std::string writeFailure = "not written";
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader opens it. That is why the writer runs
        // in its own thread while RunProgram starts the server.
        UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.Get() < 0) {
            writeFailure = std::string("open: ") + std::strerror(errno);
            return;
        }
        const int err = WriteAll(fd.Get(), body);
        // WriteAll's result is read as 0 for success or otherwise an errno value.
        writeFailure = err == 0 ? "" : std::strerror(err);
    });
    ProgramOptions request = Request("log", home.String());
    request.env["REQUEST_METHOD"] = "POST";
    request.env["CONTENT_LENGTH"] = std::to_string(body.size());
    // The server's standard input is the FIFO, so its reads pace the writer.
    request.inputFile = fifo;
    const ProgramResult r = RunProgram(Server, request);
    // The join comes after the server exits, so writeFailure reflects whether the server took the
    // whole body.
    writer.join();
    EXPECT_EQ(writeFailure, "");
    EXPECT_EQ(r.status, 0) << r.err;
    // Even under POST, the query "log" still selects the log page.
    EXPECT_NE(r.out.find("ORVEK List Log"), std::string::npos);
}

// Started under a web server's umask (or none), what the first visit creates
// is the account's alone; what exists already is left as it is.
TEST(WebServer, FilesCreatedForTheAccountArePrivateWhateverTheUmask)
{
    struct Expected {
        const char* path;
        unsigned mode;
    };
    // Directories are 0700. The three lists and incoming.log are 01700, sticky bit included. The
    // trace is 0600.
    const Expected made[] = {
        {".halvo", 0700},
        {".halvo/lists", 0700},
        {".halvo/lists/whitelist", 01700},
        {".halvo/lists/blacklist", 01700},
        {".halvo/lists/bouncelist", 01700},
        {".halvo/incoming.log", 01700},
        {".halvo/halvo.log", 0600},
        {"Maildir/new", 0700},
        {"Maildir/.Pending", 0700},
        {"Maildir/.Pending/new", 0700},
    };
    auto modeOf = [](const fs::path& path) {
        struct stat st {};
        // Keeps the special bits as well as the permissions. If stat fails, it returns a value
        // that no masked mode can equal, so a missing file fails the comparison.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0777777u;
    };
    // A umask of 0 masks nothing, and 022 leaves group and others read access. Both must give the
    // same modes.
    for (const char* mask : {"0", "022"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        ProgramOptions options;
        // sh takes Server as $0, sets the umask, then execs the server, which inherits that umask.
        options.args = {"-c", std::string("umask ") + mask + "; exec \"$0\"", Server};

        TempDir fresh;
        // Only HOME differs from an ordinary request, so the umask is the one variable under test.
        options.env = Request("", fresh.String()).env;
        ExpectPage(RunProgram("/bin/sh", options), ExpectedMenu(fresh.String(), DefaultPrefix));
        for (const auto& e : made)
            EXPECT_EQ(modeOf(fresh.Path() / e.path), e.mode) << e.path;

        // A Maildir the user made by hand keeps its mode.
        TempDir handMade;
        fs::create_directory(handMade.Path() / "Maildir");
        // This Maildir is looser than what the server creates.
        fs::permissions(handMade.Path() / "Maildir", fs::perms(0755));
        options.env = Request("", handMade.String()).env;
        ExpectPage(RunProgram("/bin/sh", options), ExpectedMenu(handMade.String(), DefaultPrefix));
        // The server does not tighten an existing Maildir.
        EXPECT_EQ(modeOf(handMade.Path() / "Maildir"), 0755u);
        // The .halvo tree is still created private beside it.
        EXPECT_EQ(modeOf(handMade.Path() / ".halvo"), 0700u);
    }
}

// A lock that another process keeps does not hold the request for ever; the
// test build counts its seconds in milliseconds.
TEST(WebServer, HeldLockEndsTheRequestAfterThirtySeconds)
{
    TempDir home;
    const std::string prefix = halvo_test::UniqueLockPrefix();
    ProgramOptions options = Request("", home.String());
    // The prefix places the lock file apart from other runs.
    options.env["HALVO_TEST_LOCK_PREFIX"] = prefix;
    // With 2 ms per counted second, the 30-second wait lasts about 60 ms.
    options.env["HALVO_TEST_LOCK_SECOND_MS"] = "2";
    // Under the caller's own identity, the lock is named from USER.
    const fs::path lock = halvo_test::LockFileOf(*options.env["USER"], prefix);
    // The lock stays held for the whole scope, so the server can never take it.
    halvo_test::HeldLock held(lock);
    ExpectRefusal(RunProgram(HALVO_SERVER_TEST_BIN, options),
                  "Halvo error: lock (" + QuotePath(lock) + "): held by another process for 30 s\n\n");
    // Nothing is created, so the lock is taken before the tree is built.
    EXPECT_TRUE(halvo_test::ListDir(home.Path()).empty());
}

TEST(WebServer, FailuresBeforeThePageWriteNothingToStandardOutput)
{
    TempDir home;
    const std::string stranger = "nosuch" + std::to_string(::getpid()) + "x";
    // The name must name no account; otherwise the "unknown account" case would switch to it
    // instead.
    ASSERT_EQ(::getpwnam(stranger.c_str()), nullptr);
    const std::string missing = (home.Path() / "missing").string();

    struct Case {
        std::string what;
        std::map<std::string, std::optional<std::string>> env;
        std::string err;
    };
    // Each case fails before the page starts. An empty REMOTE_USER is looked up like any name
    // rather than treated as unset. An empty or missing HOME fails at chdir.
    const std::vector<Case> cases = {
        {"no HOME", {{"HOME", std::nullopt}}, "No HOME environment variable.\n"},
        {"unknown account", {{"REMOTE_USER", stranger}}, "Can't find user: " + stranger + "\n"},
        {"empty account", {{"REMOTE_USER", ""}}, "Can't find user: \n"},
        {"empty HOME", {{"HOME", ""}}, "Halvo error: chdir (): No such file or directory\n\n"},
        {"missing HOME", {{"HOME", missing}}, "Halvo error: chdir (" + missing + "): No such file or directory\n\n"},
    };
    for (const auto& c : cases) {
        ProgramOptions options = Request("log", home.String());
        // USER is saved before the overrides, so the check below can name the lock file this
        // request would take.
        const std::string user = *options.env["USER"];
        for (const auto& [name, value] : c.env)
            options.env[name] = value;
        const ProgramResult r = RunProgram(Server, options);
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(halvo_test::ListDir(home.Path()).empty()) << c.what;
        // No lock file is left: every one of these failures comes before the lock.
        EXPECT_FALSE(fs::exists(halvo_test::LockFileOf(user))) << c.what;
    }
}

TEST(WebServer, UnprivilegedRunCannotSwitch)
{
    // As root, the switch to root's account would take a different path.
    if (::geteuid() == 0)
        GTEST_SKIP() << "as root, OnHostWebServerAsRoot.UnprivilegedCallerCannotSwitch runs this as a test account";
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    TempDir home;
    ProgramOptions options = Request("", home.String());
    // Asking for root's account makes an unprivileged process report its real and effective ids
    // and stop.
    options.env["REMOTE_USER"] = std::string(root->pw_name);
    ExpectRefusal(RunProgram(Server, options),
                  "Can't switch user since we are not running as root user.\n"
                  "UID: " + std::to_string(::getuid()) + ", EUID: " + std::to_string(::geteuid()) + "\n"
                  "GID: " + std::to_string(::getgid()) + ", EGID: " + std::to_string(::getegid()) + "\n");
    EXPECT_TRUE(halvo_test::ListDir(home.Path()).empty());
}

TEST(WebServer, PageThatCannotBeWrittenIsAFailure)
{
    // A closed standard output must not lend its number to the lock file.
    const std::pair<const char*, const char*> unwritable[] = {
        {">/dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    // /dev/full fails writes with ENOSPC. ">&-" closes descriptor 1, and the expected "Bad file
    // descriptor" shows it stays unused rather than being reused by a file the server opens.
    for (const auto& [redirect, reason] : unwritable) {
        SCOPED_TRACE(redirect);
        TempDir home;
        ProgramOptions options = Request("pending", home.String());
        // The shell applies the redirect to the exec'd server, not to itself.
        options.args = {"-c", std::string("exec \"$0\" ") + redirect, Server};
        const ProgramResult r = RunProgram("/bin/sh", options);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string("Can't write the page to standard output: ") + reason + ".\n");
    }
}

// ---- Identity switch: needs root to make accounts and to switch. ----

void ExpectOwner(const fs::path& path, uid_t uid, gid_t gid)
{
    struct stat st {};
    // lstat checks a symlink itself, not whatever it points to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
}

// Each test gets a fresh dir holding its accounts' homes and, where needed, the setuid copy. The
// fixture skips without root.
class OnHostWebServerAsRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests below create accounts and switch to them, which needs root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make accounts and switch to them";
        // Homes and the setuid copy must be reachable by the test accounts.
        fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }

    // A root-owned setuid copy of the server, as it is installed.
    std::string SetuidCopy()
    {
        const fs::path copy = dir.Path() / "halvo-server";
        fs::copy_file(Server, copy);
        // Owner root and mode 04755 make the copy run with root's effective id whoever starts it.
        // Failure throws, ending the test.
        if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), 04755) != 0)
            throw std::runtime_error("cannot make the setuid copy");
        return copy.string();
    }

    // A nosuid mount ignores the setuid bit, so tests that rely on it skip there.
    bool SetuidHonoured()
    {
        struct statvfs fsInfo {};
        return ::statvfs(dir.Path().c_str(), &fsInfo) == 0 && (fsInfo.f_flag & ST_NOSUID) == 0;
    }

    TempDir dir;
};

TEST_F(OnHostWebServerAsRoot, ServesTheRemoteUsersFilesAsThatAccount)
{
    TestAccount account(dir.Path() / "account");
    TempDir decoy;
    // HOME points at a decoy. With REMOTE_USER set, the home comes from the account, as the menu
    // shows, and the decoy stays empty.
    ProgramOptions options = Request("", decoy.String());
    options.env["REMOTE_USER"] = account.name;
    ExpectPage(RunProgram(Server, options), ExpectedMenu(account.home.string(), DefaultPrefix));
    EXPECT_EQ(Trace(account.home), TraceLine("") + "DoMainMenu\n");
    EXPECT_TRUE(halvo_test::ListDir(decoy.Path()).empty());
    // The files the server created belong to the account, not to root.
    for (const char* made : {".halvo", ".halvo/halvo.log", ".halvo/incoming.log", ".halvo/lists/whitelist",
                             "Maildir", "Maildir/.Pending/new"})
        ExpectOwner(account.home / made, account.uid, account.gid);
}

// USER, HOME and LOGNAME are the caller's to choose: none of them may name a
// file that the account's rights then open, and the lock is the login's own,
// so that only that account's filter runs hold its pages.
TEST_F(OnHostWebServerAsRoot, RemoteUserRequestTakesNothingFromTheCallersEnvironment)
{
    TestAccount account(dir.Path() / "account");
    const fs::path victim = account.home / "important.txt";
    WriteFile(victim, "keep\n");
    // The victim belongs to the account and is private, like a file the switched server could
    // reach.
    ASSERT_EQ(::chown(victim.c_str(), account.uid, account.gid), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string prefix = halvo_test::UniqueLockPrefix();
    // The default word "halvo" and the word USER names are held: neither stops the page.
    halvo_test::HeldLock shared(halvo_test::LockFileOf("halvo", prefix));
    // This is the word LOGNAME names. Holding it shows that LOGNAME does not choose the lock
    // either.
    halvo_test::HeldLock userWord(halvo_test::LockFileOf("x", prefix));

    TempDir decoy;
    ProgramOptions options = Request("", decoy.String());
    options.env["REMOTE_USER"] = account.name;
    // USER climbs toward the victim. Under REMOTE_USER it is neither refused nor used.
    options.env["USER"] = "x/../.." + victim.string();
    options.env["LOGNAME"] = "x";
    options.env["HALVO_TEST_LOCK_PREFIX"] = prefix;
    options.env["HALVO_TEST_LOCK_SECOND_MS"] = "2";
    // The page is served while both locks are held, so neither of them is the lock the server
    // takes.
    ExpectPage(RunProgram(HALVO_SERVER_TEST_BIN, options), ExpectedMenu(account.home.string(), DefaultPrefix));
    EXPECT_TRUE(halvo_test::ListDir(decoy.Path()).empty());
    // Content and mode are unchanged: nothing opened or changed the victim through USER.
    EXPECT_EQ(ReadFile(victim), "keep\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The lock that does hold requests is named from the account's login.
    const fs::path own = halvo_test::LockFileOf(account.name, prefix);
    halvo_test::HeldLock held(own);
    ExpectRefusal(RunProgram(HALVO_SERVER_TEST_BIN, options),
                  "Halvo error: lock (" + QuotePath(own) + "): held by another process for 30 s\n\n");
}

TEST_F(OnHostWebServerAsRoot, SystemAccountsAreRefusedBeforeAnythingIsTouched)
{
    fs::create_directory(dir.Path() / "system");  // made empty, not from the skeleton
    // The true flag makes a system account. The assert below checks its uid is below the served
    // range.
    TestAccount system(dir.Path() / "system", true);
    ASSERT_LT(system.uid, HALVO_WEB_MIN_UID);
    std::vector<std::pair<std::string, std::string>> refused = {{system.name, std::to_string(system.uid)}};
    // Uid 65534 is added when this machine has an account with it.
    if (const passwd* nobody = ::getpwuid(65534))
        refused.emplace_back(nobody->pw_name, "65534");
    const std::string range =
        " is outside the accounts served (" + std::to_string(HALVO_WEB_MIN_UID) + " to " +
        std::to_string(HALVO_WEB_MAX_UID) + ").\n";
    for (const auto& [name, uid] : refused) {
        ProgramOptions options = Request("", dir.String());
        options.env["REMOTE_USER"] = name;
        ExpectRefusal(RunProgram(Server, options), "Can't switch to user " + name + ": its user id " + uid + range);
    }
    // Refusal comes before the system account's home is written to.
    EXPECT_TRUE(halvo_test::ListDir(system.home).empty());
}

TEST_F(OnHostWebServerAsRoot, RefusesAnAccountWithUserIdZero)
{
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string rootName = root->pw_name;
    // Recording the prior state lets the check below catch only what this run created in root's
    // home.
    const bool hadHalvoDir = fs::exists(fs::path(root->pw_dir) / ".halvo");
    TempDir home;
    ProgramOptions options = Request("", home.String());
    options.env["REMOTE_USER"] = rootName;
    ExpectRefusal(RunProgram(Server, options), "Can't switch to user " + rootName + ": it has user id 0.\n");
    EXPECT_EQ(fs::exists(fs::path(root->pw_dir) / ".halvo"), hadHalvoDir);
}

TEST_F(OnHostWebServerAsRoot, UnprivilegedCallerCannotSwitch)
{
    TestAccount caller(dir.Path() / "caller");
    TestAccount target(dir.Path() / "target");
    ProgramOptions options = Request("", caller.home.string());
    options.env["REMOTE_USER"] = target.name;
    const std::string uid = std::to_string(caller.uid);
    const std::string gid = std::to_string(caller.gid);
    // A test account cannot switch, even though the home it gives is its own.
    ExpectRefusal(RunProgram(Server, AsAccount(options, caller.uid, caller.gid)),
                  "Can't switch user since we are not running as root user.\n"
                  "UID: " + uid + ", EUID: " + uid + "\n"
                  "GID: " + gid + ", EGID: " + gid + "\n");
    EXPECT_FALSE(fs::exists(target.home / ".halvo"));
    // Neither home gains a .halvo, so the refusal comes before any file is made.
    EXPECT_FALSE(fs::exists(caller.home / ".halvo"));
}

TEST_F(OnHostWebServerAsRoot, SetuidCopyTrustsRemoteUserOnlyFromTheWebServer)
{
    if (!SetuidHonoured())
        GTEST_SKIP() << "the temporary directory is mounted nosuid";
    const std::string copy = SetuidCopy();
    TestAccount caller(dir.Path() / "caller");
    TestAccount target(dir.Path() / "target");
    ProgramOptions options = Request("pending", caller.home.string());
    options.env["REMOTE_USER"] = target.name;
    // The copy is setuid root, yet only the configured web server account may ask for a switch.
    ExpectRefusal(RunProgram(copy, AsAccount(options, caller.uid, caller.gid)),
                  "Can't switch user: the caller (UID: " + std::to_string(caller.uid) +
                      ") is not the web server account " HALVO_WEB_SERVER_USER ".\n");
    EXPECT_FALSE(fs::exists(target.home / ".halvo"));

    const passwd* server = ::getpwnam(HALVO_WEB_SERVER_USER);
    // Without the web server account, the successful half cannot run.
    if (server == nullptr)
        GTEST_SKIP() << "no account " HALVO_WEB_SERVER_USER " on this machine";
    ExpectPage(RunProgram(copy, AsAccount(options, server->pw_uid, server->pw_gid)), TablePage("ORVEK Pending"));
    EXPECT_EQ(Trace(target.home), TraceLine("pending") + "DoPending\n");
    // After the switch, files belong to the target account, not root or the web server account.
    ExpectOwner(target.home / ".halvo" / "halvo.log", target.uid, target.gid);
    ExpectOwner(target.home / "Maildir", target.uid, target.gid);
}

TEST_F(OnHostWebServerAsRoot, SetuidCopyServesHomeWithTheCallersOwnRights)
{
    if (!SetuidHonoured())
        GTEST_SKIP() << "the temporary directory is mounted nosuid";
    const std::string copy = SetuidCopy();
    TestAccount caller(dir.Path() / "caller");
    TestAccount other(dir.Path() / "other");
    // The other home is closed to everyone but its owner.
    fs::permissions(other.home, fs::perms::owner_all);

    ExpectRefusal(RunProgram(copy, AsAccount(Request("", other.home.string()), caller.uid, caller.gid)),
                  "Halvo error: chdir (" + other.home.string() + "): Permission denied\n\n");
    EXPECT_FALSE(fs::exists(other.home / ".halvo"));

    ExpectPage(RunProgram(copy, AsAccount(Request("", caller.home.string()), caller.uid, caller.gid)),
               ExpectedMenu(caller.home.string(), DefaultPrefix));
    // The caller's own home works, and what is made there belongs to the caller, not root.
    ExpectOwner(caller.home / ".halvo" / "halvo.log", caller.uid, caller.gid);
    ExpectOwner(caller.home / "Maildir", caller.uid, caller.gid);
}

}  // namespace

// The web server's account chooses the rights its requests start with: a
// descriptor limit that fails the first request of an account part way must
// not leave that account a half-built tree that stops its mail for good.
TEST_F(OnHostWebServerAsRoot, FailedFirstRequestLeavesTheAccountNoHalfTree)
{
    // A sanitized build would spend the limited descriptors on its runtime.
    if (halvo_test::SanitizedBuild)
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    if (!SetuidHonoured())
        GTEST_SKIP() << "the temporary directory is mounted nosuid";
    const passwd* server = ::getpwnam(HALVO_WEB_SERVER_USER);
    if (server == nullptr)
        GTEST_SKIP() << "no account " HALVO_WEB_SERVER_USER " on this machine";
    const uid_t serverUid = server->pw_uid;
    const gid_t serverGid = server->pw_gid;
    const std::string copy = SetuidCopy();
    TestAccount target(dir.Path() / "target");
    // The listing taken before the failing request is compared after it.
    const std::vector<std::string> before = halvo_test::ListDir(target.home);
    ProgramOptions options = Request("", dir.String());
    options.env["REMOTE_USER"] = target.name;
    ProgramOptions limited = AsAccount(options, serverUid, serverGid);
    // With 4 descriptors, the standard three leave only one to spare, so building the tree fails
    // part way with EMFILE.
    limited.descriptorLimit = 4;
    const ProgramResult r = RunProgram(copy, limited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Halvo error: creat (" + QuotePath(target.home / ".halvo/lists/bouncelist") +
                         ": Too many open files\n\n");
    // The home lists exactly as before, with no partial .halvo or Maildir left.
    EXPECT_EQ(halvo_test::ListDir(target.home), before);

    // Without the limit, the next request builds the full tree, and every part belongs to the
    // target account.
    ExpectPage(RunProgram(copy, AsAccount(options, serverUid, serverGid)),
               ExpectedMenu(target.home.string(), DefaultPrefix));
    for (const char* made : {".halvo/lists/bouncelist", ".halvo/lists/blacklist", ".halvo/lists/whitelist",
                             ".halvo/incoming.log", "Maildir/tmp", "Maildir/.Pending/tmp"})
        ExpectOwner(target.home / made, target.uid, target.gid);
}
