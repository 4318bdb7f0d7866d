// halvo-server run as a web server runs it: CGI environment in, page out.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "web_expected.h"

namespace fs = std::filesystem;
using halvo_test::ProcessOptions;
using halvo_test::ProcessResult;
using halvo_test::ReadFile;
using halvo_test::RunProcess;
using halvo_test::TempDir;
using halvo_test::UniqueUser;
using halvo_test::WriteFile;
using web_expected::ExpectedMenu;
using web_expected::LogPage;
using web_expected::Response;
using web_expected::TablePage;

namespace {

const std::string Server = HALVO_SERVER_BIN;
const std::string DefaultPrefix = "/halvo/halvo.cgi";

// A GET request for the query string (unset when nullopt), served from HOME.
ProcessOptions Request(std::optional<std::string> query, const std::string& home)
{
    ProcessOptions options;
    options.env = {
        {"QUERY_STRING", query},       {"REQUEST_METHOD", "GET"}, {"HOME", home},
        {"USER", UniqueUser("web")},   {"REMOTE_USER", std::nullopt},
        {"CONTENT_LENGTH", std::nullopt},
    };
    return options;
}

ProcessOptions Args(std::vector<std::string> args)
{
    ProcessOptions options;
    options.args = std::move(args);
    return options;
}

std::string TraceLine(const std::string& query)
{
    return "DEBUG:  queryString = '" + query + "'\n";
}

std::string Trace(const fs::path& home)
{
    return ReadFile(home / ".halvo" / "halvo.log");
}

std::string QuotedLogPath(const fs::path& home)
{
    return "\"" + (home / ".halvo" / "incoming.log").string() + "\"";
}

void ExpectPage(const ProcessResult& r, const std::string& body, const std::string& what = "")
{
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.out, Response(body)) << what;
}

void ExpectRefusal(const ProcessResult& r, const std::string& message)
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
    ProcessOptions options = Request("", home.String());
    const std::string word = "../" + UniqueUser("web");
    options.env["USER"] = word;
    ExpectRefusal(RunProcess(Server, options),
                  "Halvo error: lock word (\"" + word + "\"): holds a \"/\", so it names no file in /tmp\n\n");
    EXPECT_EQ(halvo_test::ListDir(home.Path()), std::vector<std::string>{});
}

TEST(WebServer, QueryStringChoosesThePage)
{
    TempDir home;
    const ProcessResult first = RunProcess(Server, Request(std::nullopt, home.String()));
    ExpectPage(first, ExpectedMenu(home.String(), DefaultPrefix), "no query string");
    const std::size_t frameLength = Response("").size();
    EXPECT_EQ(first.out.size(), frameLength + 926 + home.String().size());
    EXPECT_EQ(Trace(home.Path()), TraceLine("") + "DoMainMenu\n");

    // The table pages show nothing of what the lists and the pending log hold.
    for (const char* list : {"blacklist", "bouncelist", "whitelist"})
        WriteFile(home.Path() / ".halvo" / "lists" / list, "somebody@example\\.org\n");
    WriteFile(home.Path() / ".halvo" / "pending.log", "1.2.host\n");

    struct Case {
        std::string query, body, label;
    };
    const std::string menu = ExpectedMenu(home.String(), DefaultPrefix);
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
        fs::remove(home.Path() / ".halvo" / "halvo.log");
        ExpectPage(RunProcess(Server, Request(c.query, home.String())), c.body, c.query);
        EXPECT_EQ(Trace(home.Path()), TraceLine(c.query) + c.label + "\n") << c.query;
    }
}

TEST(WebServer, LogPageShowsTheIncomingLogEscaped)
{
    TempDir home;
    ASSERT_EQ(RunProcess(Server, Request("", home.String())).status, 0);
    const fs::path trace = home.Path() / ".halvo" / "halvo.log";
    const std::string afterMenu = TraceLine("") + "DoMainMenu\n";

    WriteFile(home.Path() / ".halvo" / "incoming.log",
              "Date: Mon, 1 Jan 2024 10:00:00 +0000\nFrom: \"Ann\" <ann@example.org>\n"
              "Subject: fish & chips\nStatus: accept\n\nDate: x");
    ExpectPage(RunProcess(Server, Request("log", home.String())),
               LogPage(QuotedLogPath(home.Path()),
                       "Date: Mon, 1 Jan 2024 10:00:00 +0000\nFrom: &quot;Ann&quot; &lt;ann@example.org&gt;\n"
                       "Subject: fish &amp; chips\nStatus: accept\n\nDate: x\n"));
    const std::string logTrace =
        TraceLine("log") + "DoListLog\n" + "DoListWhiteList: " + QuotedLogPath(home.Path()) + "\n";
    EXPECT_EQ(ReadFile(trace), afterMenu + logTrace);

    fs::remove(home.Path() / ".halvo" / "incoming.log");
    ExpectPage(RunProcess(Server, Request("log", home.String())), LogPage(QuotedLogPath(home.Path()), ""),
               "missing incoming log");
    EXPECT_EQ(ReadFile(trace), afterMenu + logTrace + logTrace);
}

TEST(WebServer, MenuLinksFollowTheConfigurationAndTheHomeDirectory)
{
    TempDir dir;
    const fs::path debugHome = dir.Path() / "debug";
    fs::create_directory(debugHome);
    ASSERT_EQ(RunProcess(Server, Request("", debugHome.string())).status, 0);
    WriteFile(debugHome / ".halvo" / "config", "debug-webserver=true\n");
    const ProcessResult debug = RunProcess(Server, Request("settings", debugHome.string()));
    ExpectPage(debug, ExpectedMenu(debugHome.string(), "/cgi-bin/halvo-server"));
    EXPECT_EQ(debug.out.size(), Response("").size() + 956 + debugHome.string().size());

    // The home directory is filled in first, so a prefix placeholder in it is
    // filled too, while a second home placeholder stays.
    const fs::path oddHome = dir.Path() / "a$HTML_PREFIX-$HOME_DIR";
    fs::create_directory(oddHome);
    ExpectPage(RunProcess(Server, Request("", oddHome.string())),
               ExpectedMenu((dir.Path() / "a/halvo/halvo.cgi-$HOME_DIR").string(), DefaultPrefix));
}

TEST(WebServer, RequestBodyIsReadAndAShortBodyEndsInTheHandler)
{
    TempDir home;
    ProcessOptions post = Request("pending", home.String());
    post.env["REQUEST_METHOD"] = "POST";
    post.env["CONTENT_LENGTH"] = "3";
    post.input = "a=b";
    ExpectPage(RunProcess(Server, post), TablePage("ORVEK Pending"));

    // The body ends before its announced length: no header, no trace line.
    fs::remove(home.Path() / ".halvo" / "halvo.log");
    post.env["CONTENT_LENGTH"] = "10";
    const ProcessResult r = RunProcess(Server, post);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Caught exception: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("Caught exception: \n").size());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(home.Path() / ".halvo" / "halvo.log"));
}

TEST(WebServer, FailuresBeforeThePageWriteNothingToStandardOutput)
{
    TempDir home;
    const std::string stranger = "nosuch" + std::to_string(::getpid()) + "x";
    ASSERT_EQ(::getpwnam(stranger.c_str()), nullptr);
    const std::string missing = (home.Path() / "missing").string();

    struct Case {
        std::string what;
        std::map<std::string, std::optional<std::string>> env;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no HOME", {{"HOME", std::nullopt}}, "No HOME environment variable.\n"},
        {"unknown account", {{"REMOTE_USER", stranger}}, "Can't find user: " + stranger + "\n"},
        {"empty account", {{"REMOTE_USER", ""}}, "Can't find user: \n"},
        {"empty HOME", {{"HOME", ""}}, "Halvo error: chdir (): No such file or directory\n\n"},
        {"missing HOME", {{"HOME", missing}}, "Halvo error: chdir (" + missing + "): No such file or directory\n\n"},
    };
    for (const auto& c : cases) {
        ProcessOptions options = Request("log", home.String());
        const std::string user = *options.env["USER"];
        for (const auto& [name, value] : c.env)
            options.env[name] = value;
        const ProcessResult r = RunProcess(Server, options);
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(halvo_test::ListDir(home.Path()).empty()) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/halvo.lock." + user)) << c.what;
    }
}

TEST(WebServer, UnprivilegedRunCannotSwitch)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "as root, WebServerAsRoot.UnprivilegedCallerCannotSwitch runs this as a test account";
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    TempDir home;
    ProcessOptions options = Request("", home.String());
    options.env["REMOTE_USER"] = std::string(root->pw_name);
    ExpectRefusal(RunProcess(Server, options),
                  "Can't switch user since we are not running as root user.\n"
                  "UID: " + std::to_string(::getuid()) + ", EUID: " + std::to_string(::geteuid()) + "\n"
                  "GID: " + std::to_string(::getgid()) + ", EGID: " + std::to_string(::getegid()) + "\n");
    EXPECT_TRUE(halvo_test::ListDir(home.Path()).empty());
}

TEST(WebServer, PageThatCannotBeWrittenIsAFailure)
{
    // A closed standard output must not lend its number to the lock file.
    for (const char* redirect : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(redirect);
        TempDir home;
        ProcessOptions options = Request("pending", home.String());
        options.args = {"-c", std::string("exec \"$0\" ") + redirect, Server};
        const ProcessResult r = RunProcess("/bin/sh", options);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Can't write the page to standard output.\n");
    }
}

// ---- Identity switch: needs root to make accounts and to switch. ----

// A login made with useradd, with its home directory under a given directory;
// removed again at the end of the test.
class TestAccount {
public:
    explicit TestAccount(const fs::path& homesDir)
    {
        static int counter = 0;
        name = "hwt" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
        home = homesDir / name;
        // Parallel test programs may find the password files locked.
        ProcessResult r;
        for (int attempt = 0; attempt < 100; ++attempt) {
            r = RunProcess("/usr/sbin/useradd", Args({"-m", "-d", home.string(), "-s", "/usr/sbin/nologin", name}));
            if (r.status == 0 || r.status == 9)  // 9: the name exists already
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (r.status != 0)
            throw std::runtime_error("useradd " + name + " failed: " + r.err);
        const passwd* entry = ::getpwnam(name.c_str());
        if (entry == nullptr)
            throw std::runtime_error("no entry for " + name);
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    ~TestAccount()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (RunProcess("/usr/sbin/userdel", Args({name})).status == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "userdel " << name << " failed";
    }
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    std::string name;
    fs::path home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Runs the program with the real and effective ids of an account and no
// supplementary groups, as a process of that account would.
ProcessResult RunAs(uid_t uid, gid_t gid, const std::string& program, ProcessOptions options)
{
    options.args.insert(options.args.begin(), {"--reuid", std::to_string(uid), "--regid", std::to_string(gid),
                                               "--clear-groups", "--", program});
    return RunProcess("/usr/bin/setpriv", options);
}

void ExpectOwner(const fs::path& path, uid_t uid, gid_t gid)
{
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
}

class WebServerAsRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), 04755) != 0)
            throw std::runtime_error("cannot make the setuid copy");
        return copy.string();
    }

    bool SetuidHonoured()
    {
        struct statvfs fsInfo {};
        return ::statvfs(dir.Path().c_str(), &fsInfo) == 0 && (fsInfo.f_flag & ST_NOSUID) == 0;
    }

    TempDir dir;
};

TEST_F(WebServerAsRoot, ServesTheRemoteUsersFilesAsThatAccount)
{
    TestAccount account(dir.Path());
    TempDir decoy;
    ProcessOptions options = Request("", decoy.String());
    options.env["REMOTE_USER"] = account.name;
    ExpectPage(RunProcess(Server, options), ExpectedMenu(account.home.string(), DefaultPrefix));
    EXPECT_EQ(Trace(account.home), TraceLine("") + "DoMainMenu\n");
    EXPECT_TRUE(halvo_test::ListDir(decoy.Path()).empty());
    for (const char* made : {".halvo", ".halvo/halvo.log", ".halvo/incoming.log", ".halvo/lists/whitelist",
                             "Maildir", "Maildir/.Pending/new"})
        ExpectOwner(account.home / made, account.uid, account.gid);
}

TEST_F(WebServerAsRoot, RefusesAnAccountWithUserIdZero)
{
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string rootName = root->pw_name;
    const bool hadHalvoDir = fs::exists(fs::path(root->pw_dir) / ".halvo");
    TempDir home;
    ProcessOptions options = Request("", home.String());
    options.env["REMOTE_USER"] = rootName;
    ExpectRefusal(RunProcess(Server, options), "Can't switch to user " + rootName + ": it has user id 0.\n");
    EXPECT_EQ(fs::exists(fs::path(root->pw_dir) / ".halvo"), hadHalvoDir);
}

TEST_F(WebServerAsRoot, UnprivilegedCallerCannotSwitch)
{
    TestAccount caller(dir.Path());
    TestAccount target(dir.Path());
    ProcessOptions options = Request("", caller.home.string());
    options.env["REMOTE_USER"] = target.name;
    const std::string uid = std::to_string(caller.uid);
    const std::string gid = std::to_string(caller.gid);
    ExpectRefusal(RunAs(caller.uid, caller.gid, Server, options),
                  "Can't switch user since we are not running as root user.\n"
                  "UID: " + uid + ", EUID: " + uid + "\n"
                  "GID: " + gid + ", EGID: " + gid + "\n");
    EXPECT_FALSE(fs::exists(target.home / ".halvo"));
    EXPECT_FALSE(fs::exists(caller.home / ".halvo"));
}

TEST_F(WebServerAsRoot, SetuidCopyTrustsRemoteUserOnlyFromTheWebServer)
{
    if (!SetuidHonoured())
        GTEST_SKIP() << "the temporary directory is mounted nosuid";
    const std::string copy = SetuidCopy();
    TestAccount caller(dir.Path());
    TestAccount target(dir.Path());
    ProcessOptions options = Request("pending", caller.home.string());
    options.env["REMOTE_USER"] = target.name;
    ExpectRefusal(RunAs(caller.uid, caller.gid, copy, options),
                  "Can't switch user: the caller (UID: " + std::to_string(caller.uid) +
                      ") is not the web server account " HALVO_WEB_SERVER_USER ".\n");
    EXPECT_FALSE(fs::exists(target.home / ".halvo"));

    const passwd* server = ::getpwnam(HALVO_WEB_SERVER_USER);
    if (server == nullptr)
        GTEST_SKIP() << "no account " HALVO_WEB_SERVER_USER " on this machine";
    ExpectPage(RunAs(server->pw_uid, server->pw_gid, copy, options), TablePage("ORVEK Pending"));
    EXPECT_EQ(Trace(target.home), TraceLine("pending") + "DoPending\n");
    ExpectOwner(target.home / ".halvo" / "halvo.log", target.uid, target.gid);
    ExpectOwner(target.home / "Maildir", target.uid, target.gid);
}

TEST_F(WebServerAsRoot, SetuidCopyServesHomeWithTheCallersOwnRights)
{
    if (!SetuidHonoured())
        GTEST_SKIP() << "the temporary directory is mounted nosuid";
    const std::string copy = SetuidCopy();
    TestAccount caller(dir.Path());
    TestAccount other(dir.Path());
    fs::permissions(other.home, fs::perms::owner_all);

    ExpectRefusal(RunAs(caller.uid, caller.gid, copy, Request("", other.home.string())),
                  "Halvo error: chdir (" + other.home.string() + "): Permission denied\n\n");
    EXPECT_FALSE(fs::exists(other.home / ".halvo"));

    ExpectPage(RunAs(caller.uid, caller.gid, copy, Request("", caller.home.string())),
               ExpectedMenu(caller.home.string(), DefaultPrefix));
    ExpectOwner(caller.home / ".halvo" / "halvo.log", caller.uid, caller.gid);
    ExpectOwner(caller.home / "Maildir", caller.uid, caller.gid);
}

}  // namespace
