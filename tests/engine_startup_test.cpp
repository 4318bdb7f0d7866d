// Construction of the engine: working directory, per-user tree, Maildir tree,
// their modes, the paths it derives and every start-up failure message.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "forked_child.h"
#include "halvo_test_peer.h"
#include "lock_file.h"
#include "temp_dir.h"
#include "test_home.h"

namespace fs = std::filesystem;
using halvo_test::ForkedChild;
using halvo_test::Tree;

namespace {

// Gives the entry names of a tree in std::map order and drops the mode text, so the test checks
// only which entries a home holds and not their modes.
std::vector<std::string> Names(const std::map<std::string, std::string>& tree)
{
    std::vector<std::string> names;
    for (const auto& entry : tree)
        names.push_back(entry.first);
    return names;
}

const std::vector<std::string> MaildirNames = {
    "Maildir",          "Maildir/.Pending",     "Maildir/.Pending/cur", "Maildir/.Pending/new",
    "Maildir/.Pending/tmp", "Maildir/cur",      "Maildir/new",          "Maildir/tmp",
};

// Takes the list by value and sorts that copy, which is then compared with the std::map order of
// Names(Tree(...)); both use std::string's own ordering.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Appends b to a and sorts the result, so an expected entry list can be built from parts in any
// order.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return Sorted(a);
}

// Directories below `home` that make the path of a list file in their
// per-user directory one of PATH_MAX bytes or more, while the list directory's
// own path stays below it.
std::string LongTail(const fs::path& home)
{
    // The target counts home, one separator and the tail together. With 4078 bytes,
    // "/.halvo/lists" (13) gives 4091, below 4096, while "/.halvo/lists/bouncelist" (24) gives
    // 4102, past it.
    const std::size_t target = 4078;  // + "/.halvo/lists" < 4096 <= + "/.halvo/lists/bouncelist"
    std::size_t remaining = target - home.string().size() - 1;
    std::string tail;
    // Uses chunks of at most 200 'x' joined by '/', so each name stays below the usual 255-byte
    // name limit while the whole path grows past PATH_MAX.
    while (remaining > 0) {
        std::size_t chunk = std::min<std::size_t>(200, remaining);
        // A lone byte left over would become a trailing '/'. Example: with 201 left, the chunk
        // drops to 199, which leaves 2 for "/x".
        if (remaining - chunk == 1)
            --chunk;  // never end on a bare separator
        tail.append(chunk, 'x');
        remaining -= chunk;
        if (remaining > 0) {
            tail += '/';
            --remaining;
        }
    }
    return tail;
}

}  // namespace

TEST(EngineStartup, FreshHomeGetsTheFullTreeWithModesUnderEachMask)
{
    // A fresh home is made for each mask so the two runs cannot see each other's trees.
    for (const mode_t mask : {022, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const halvo_test::TestHome fresh;
        const fs::path home = fresh.Home();
        const std::string user = halvo_test::UniqueUser("tree");
        const fs::path lock = halvo_test::LockFileOf(user);

        // The child sends its error, its working directory, its umask and the lock mode while the
        // engine lives, then whether the lock file is gone once the engine is destroyed.
        ForkedChild child([&](ForkedChild& c) {
            ::umask(mask);
            halvo_test::SetUser(user);
            {
                Halvo h(home.string());
                c.Send(h.error());
                c.Send(halvo_test::CurrentDir());
                // umask(0) is the only call that reads the mask. It returns the mask the engine
                // left behind, which must equal the one set above; resetting it to zero only
                // affects this child.
                const mode_t now = ::umask(0);
                c.Send(std::to_string(now));
                c.Send(std::to_string(halvo_test::ModeOf(lock)));
            }
            c.Send(halvo_test::Missing(lock) ? "gone" : "present");
        });
        EXPECT_EQ(child.Receive(), "");
        EXPECT_EQ(child.Receive(), (home / ".halvo").string());
        EXPECT_EQ(child.Receive(), std::to_string(mask)) << "umask not restored";
        // The lock mode is 0666 under both masks, so the engine sets this mode itself and does not
        // let the umask decide it.
        EXPECT_EQ(child.Receive(), std::to_string(S_IFREG | 0666)) << "lock file mode";
        EXPECT_EQ(child.Receive(), "gone");
        EXPECT_EQ(child.Wait(), 0);

        // The expected strings follow Tree's format. Under 022 they are "f1701:0" and "d0755:0";
        // under 077 the mask clears the group and other bits, giving "f1700:0" and "d0700:0".
        char file[16], dir[16];
        std::snprintf(file, sizeof file, "f%04o:0", 01701 & ~mask);
        std::snprintf(dir, sizeof dir, "d%04o:0", 0777 & ~mask);
        std::map<std::string, std::string> expected = {
            {".halvo", dir},
            {".halvo/incoming.log", file},
            {".halvo/lists", dir},
            {".halvo/lists/blacklist", file},
            {".halvo/lists/bouncelist", file},
            {".halvo/lists/whitelist", file},
        };
        for (const auto& name : MaildirNames)
            expected[name] = dir;
        EXPECT_EQ(Tree(home), expected);
    }
}

TEST(EngineStartup, DerivedPathsJoinWithoutDoubledSeparators)
{
    const halvo_test::TestHome fresh;
    const std::string home = fresh.Home().string();
    // The same home is given with and without a trailing slash; derived paths must come out
    // identical either way.
    for (const std::string& arg : {home, home + "/"}) {
        SCOPED_TRACE(arg);
        ForkedChild child([&](ForkedChild& c) {
            halvo_test::SetUser(halvo_test::UniqueUser("paths"));
            Halvo h(arg);
            c.Send(h.error());
            std::string fields;
            // The order of the fields must match the expected string below. GetHomeDir gives the
            // argument back exactly as passed, trailing slash included.
            for (const fs::path& p :
                 {h.GetHomeDir(), HalvoTestPeer::HalvoDir(h), HalvoTestPeer::ListsDir(h), HalvoTestPeer::BounceList(h),
                  HalvoTestPeer::BlackList(h), HalvoTestPeer::WhiteList(h), HalvoTestPeer::Maildir(h),
                  h.GetPendingCacheFileName(), h.GetLogFilePath(), h.GetDeliveredFileName()})
                fields += p.string() + "|";
            c.Send(fields);
        });
        EXPECT_EQ(child.Receive(), "");
        // The final empty field is the delivered file name, so the text ends with two bars.
        EXPECT_EQ(child.Receive(), arg + "|" + home + "/.halvo|" + home + "/.halvo/lists|" + home +
                                       "/.halvo/lists/bouncelist|" + home + "/.halvo/lists/blacklist|" + home +
                                       "/.halvo/lists/whitelist|" + home + "/Maildir|" + home +
                                       "/.halvo/pending.log|" + home + "/.halvo/incoming.log||");
        EXPECT_EQ(child.Wait(), 0);
    }
}

// Trees that exist are used as they are, however incomplete.
TEST(EngineStartup, ExistingTreesAreNeverCompleted)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // relative path -> content; a trailing "/" makes a directory
        std::string error;                         // with $W standing for the quoted white list path
        bool debugFlag;
        std::vector<std::string> after;            // every entry of the home afterwards
    };
    const std::vector<Case> cases = {
        {"per-user directory holding only the white list",
         {{".halvo/lists/whitelist", "a@b\n"}},
         "",
         false,
         Join({".halvo", ".halvo/lists", ".halvo/lists/whitelist"}, MaildirNames)},
        {"per-user directory without the white list",
         {{".halvo/lists/blacklist", ""}, {".halvo/lists/bouncelist", ""}},
         "File Open ($W): Failed to open file for reading/writing.\n",
         false,
         Sorted({".halvo", ".halvo/lists", ".halvo/lists/blacklist", ".halvo/lists/bouncelist"})},
        {"Maildir without its pending folder, config enabling the flag",
         {{".halvo/lists/whitelist", ""}, {".halvo/config", "x=y\ndebug-webserver=true\n"}, {"Maildir/cur/", ""}},
         "",
         true,
         Sorted({".halvo", ".halvo/config", ".halvo/lists", ".halvo/lists/whitelist", "Maildir", "Maildir/cur"})},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const halvo_test::TestHome fresh;
        const fs::path home = fresh.Home();
        // A name ending in "/" has itself as parent_path, so create_directories makes that
        // directory and no file is written. For example, "Maildir/cur/" gives only the Maildir/cur
        // directory.
        for (const auto& [name, content] : tc.files) {
            fs::create_directories((home / name).parent_path());
            if (name.back() != '/')
                halvo_test::WriteFile(home / name, content);
        }

        ForkedChild child([&](ForkedChild& c) {
            halvo_test::SetUser(halvo_test::UniqueUser("exist"));
            Halvo h(home.string());
            c.Send(h.error());
            c.Send(halvo_test::CurrentDir());
            c.Send(h.GetConfig().GetDebugWebServer() ? "true" : "false");
        });
        // Only the first "$W" is replaced, with the white list path in double quotes. This home
        // has no characters that need escaping.
        std::string error = tc.error;
        const auto w = error.find("$W");
        if (w != std::string::npos)
            error.replace(w, 2, "\"" + (home / ".halvo/lists/whitelist").string() + "\"");
        EXPECT_EQ(child.Receive(), error);
        EXPECT_EQ(child.Receive(), (home / ".halvo").string());
        EXPECT_EQ(child.Receive(), tc.debugFlag ? "true" : "false");
        EXPECT_EQ(child.Wait(), 0);
        // The second case shows construction stops at the missing white list: no Maildir is built
        // and no white list is created.
        EXPECT_EQ(Names(Tree(home)), tc.after);
    }
}

// A fresh home may hold entries named like the names a tree is built under
// before it is moved into place: a user's own dot-files, or the leftovers of
// a run that was killed while building. They are never removed, renamed or
// changed, and construction still builds both trees completely.
TEST(EngineStartup, EntriesNamedLikeABuildingTreeAreLeftAlone)
{
    const halvo_test::TestHome fresh;
    const fs::path home = fresh.Home();

    ForkedChild child([&](ForkedChild& c) {
        // The names this process builds under: "." and its process id in four
        // digits of 64, padded to the final name's length.
        static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // The code is "." plus the process id in base 64, lowest digit first. For pid 65 the
        // digits are 65%64=1 ('B'), then 1 ('B'), then 0, 0, giving ".BBAA".
        std::string code = ".";
        for (unsigned long pid = static_cast<unsigned long>(::getpid()), i = 0; i < 4; ++i, pid /= 64)
            code += Digits[pid % 64];
        // Every name for ".halvo" is taken, by a user's files and directories
        // and by killed runs' half-built trees; the first two for "Maildir" too.
        halvo_test::WriteFile(home / (code + "_"), "mine");
        fs::create_directories(home / (code + "-") / "lists");
        halvo_test::WriteFile(home / (code + "-") / "notes", "kept");
        fs::create_directories(home / (code + "~") / "lists");
        halvo_test::WriteFile(home / (code + "~") / "lists" / "whitelist", "");
        halvo_test::WriteFile(home / (code + "+"), "mine");
        fs::create_directory(home / (code + "="));
        halvo_test::WriteFile(home / (code + "__"), "mine");
        fs::create_directories(home / (code + "--") / "cur");
        halvo_test::SetUser(halvo_test::UniqueUser("stage"));
        Halvo h(home.string());
        c.Send(h.error());
        c.Send(code);
    });
    EXPECT_EQ(child.Receive(), "");
    // value_or keeps the test running if the child sent nothing; the comparisons then fail instead
    // of the test stopping.
    const std::string code = child.Receive().value_or("?");
    EXPECT_EQ(child.Wait(), 0);

    // Every planted entry must remain beside complete per-user and Maildir trees, which proves the
    // engine built them under other names.
    std::vector<std::string> expected = Join(
        {".halvo", ".halvo/incoming.log", ".halvo/lists", ".halvo/lists/blacklist", ".halvo/lists/bouncelist",
         ".halvo/lists/whitelist", code + "_", code + "-", code + "-/lists", code + "-/notes", code + "~",
         code + "~/lists", code + "~/lists/whitelist", code + "+", code + "=", code + "__", code + "--",
         code + "--/cur"},
        MaildirNames);
    EXPECT_EQ(Names(Tree(home)), expected);
    for (const std::string& file : {code + "_", code + "+", code + "__"})
        EXPECT_EQ(halvo_test::ReadFile(home / file), "mine") << file;
    EXPECT_EQ(halvo_test::ReadFile(home / (code + "-") / "notes"), "kept");
}

// Each start-up failure: its exact message, where the process is left, and
// that nothing beyond the failing step was created.
TEST(EngineStartup, FailureMessagesAndWhatStays)
{
    // Unprivileged makes the child switch to an account so that permission bits apply to it; Cwd
    // names where a failure leaves the process.
    enum class Setting { Plain, Unprivileged };
    enum class Cwd { Start, Home, HalvoDir };
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> setup;
        Setting setting;
        // "$H" stands for the prepared home, "$L" for a tail of directories
        // below it that brings the path of a list file just past the limit.
        std::string homeArg;  // the constructor's argument
        std::string error;    // "$Q(x)" is the quoted path of the home joined with x
        Cwd cwd;
        std::vector<std::string> after;  // every entry of the home afterwards
    };
    const auto none = [](const fs::path&) {};
    // Makes a setup step that creates, inside the home, a link called name that points to target.
    const auto symlink = [](const std::string& name, const std::string& target) {
        return [=](const fs::path& home) { fs::create_symlink(target, home / name); };
    };
    const std::vector<std::string> whiteListOnly = {".halvo", ".halvo/lists", ".halvo/lists/whitelist"};
    // Prepares a minimal per-user tree holding only an empty white list, then runs the extra
    // setup, so failures past the white list step can be reached.
    const auto withWhiteList = [](std::function<void(const fs::path&)> more) {
        return [=](const fs::path& home) {
            fs::create_directories(home / ".halvo/lists");
            halvo_test::WriteFile(home / ".halvo/lists/whitelist", "");
            more(home);
        };
    };
    const std::vector<Case> cases = {
        {"missing home", none, Setting::Plain, "$H/absent", "chdir ($H/absent): No such file or directory\n",
         Cwd::Start, {}},
        {"empty home text", none, Setting::Plain, "", "chdir (): No such file or directory\n", Cwd::Start, {}},
        {"dangling link in place of the per-user directory", symlink(".halvo", "nowhere"), Setting::Plain, "$H",
         "mkdir ($Q(/.halvo)): Failed to create\n", Cwd::Home, {".halvo"}},
        {"home where nothing can be created", [](const fs::path& home) { fs::permissions(home, fs::perms(0555)); },
         Setting::Unprivileged, "$H", "mkdir ($Q(/.halvo)): Failed to create\n", Cwd::Home, {}},
        {"list file cannot be created: no part of the tree stays",
         [](const fs::path& home) { fs::create_directories(home / LongTail(home)); }, Setting::Plain, "$H/$L",
         "creat ($Q(/$L/.halvo/lists/bouncelist): File name too long\n", Cwd::Home, {"$L"}},
        {"per-user directory is a regular file",
         [](const fs::path& home) { halvo_test::WriteFile(home / ".halvo", ""); }, Setting::Plain, "$H",
         "chdir ($Q(/.halvo)): Not a directory\n", Cwd::Home, {".halvo"}},
        {"white list is a directory",
         [](const fs::path& home) { fs::create_directories(home / ".halvo/lists/whitelist"); }, Setting::Plain, "$H",
         "File Open ($Q(/.halvo/lists/whitelist)): Failed to open file for reading/writing.\n", Cwd::HalvoDir,
         whiteListOnly},
        {"white list without write permission", withWhiteList([](const fs::path& home) {
             fs::permissions(home / ".halvo/lists/whitelist", fs::perms(0444));
         }),
         Setting::Unprivileged, "$H",
         "File Open ($Q(/.halvo/lists/whitelist)): Failed to open file for reading/writing.\n", Cwd::HalvoDir,
         whiteListOnly},
        {"dangling link in place of the Maildir", withWhiteList(symlink("Maildir", "nowhere")), Setting::Plain,
         "$H", "mkdir ($Q(/Maildir)): Failed to create\n", Cwd::HalvoDir,
         Join(whiteListOnly, {"Maildir"})},
        {"per-user directory is a link loop", symlink(".halvo", ".halvo"), Setting::Plain, "$H",
         "stat ($Q(/.halvo)): Too many levels of symbolic links\n", Cwd::Home, {".halvo"}},
        {"Maildir is a link loop", withWhiteList(symlink("Maildir", "Maildir")), Setting::Plain, "$H",
         "stat ($Q(/Maildir)): Too many levels of symbolic links\n", Cwd::HalvoDir,
         Join(whiteListOnly, {"Maildir"})},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        halvo_test::TempDir tmp;
        // Mode 0755 lets the unprivileged account get through the temporary directory to reach the
        // home.
        fs::permissions(tmp.Path(), fs::perms(0755));
        // A double quote and a backslash in the name show the quoting.
        const fs::path home = tmp.Path() / "we\"ird\\home";
        fs::create_directory(home);
        tc.setup(home);
        // This holds only the opening quote and the home with its quote and backslash escaped;
        // expand adds the rest of each path and the closing quote.
        const std::string quotedHome = "\"" + tmp.String() + "/we\\\"ird\\\\home";
        auto expand = [&](std::string text) {
            // "$Q" is expanded first because its content may hold "$L". For example, "$Q(/.halvo)"
            // becomes the quoted home, then "/.halvo", then a closing quote. The tail is inserted
            // unescaped, since it holds only 'x' and '/'.
            for (std::string::size_type at; (at = text.find("$Q(")) != std::string::npos;) {
                const auto close = text.find(')', at);
                text.replace(at, close + 1 - at, quotedHome + text.substr(at + 3, close - at - 3) + "\"");
            }
            for (std::string::size_type at; (at = text.find("$H")) != std::string::npos;)
                text.replace(at, 2, home.string());
            for (std::string::size_type at; (at = text.find("$L")) != std::string::npos;)
                text.replace(at, 2, LongTail(home));
            return text;
        };
        const std::string arg = expand(tc.homeArg);
        const std::string user = halvo_test::UniqueUser("fail");
        // Only a failed chdir into the home leaves no lock behind while the engine lives. Every
        // later failure happens with the lock already held.
        const bool chdirFails = tc.cwd == Cwd::Start;

        ForkedChild child([&](ForkedChild& c) {
            halvo_test::SetUser(user);
            if (tc.setting == Setting::Unprivileged)
                halvo_test::BecomeAccount(home);
            {
                Halvo h(arg);
                c.Send(h.error());
                c.Send(halvo_test::CurrentDir());
                c.Send(halvo_test::Missing(halvo_test::LockFileOf(user)) ? "no lock" : "lock");
            }
            // After destruction the lock file must be gone in every case, including when
            // construction failed.
            c.Send(halvo_test::Missing(halvo_test::LockFileOf(user)) ? "no lock" : "lock");
        });
        const std::string error = expand(tc.error);
        EXPECT_EQ(child.Receive(), error);
        // Start expects the parent's own directory, because a forked child inherits it and the
        // chdir failed. Home and HalvoDir expect the argument itself and argument + "/.halvo".
        const std::string cwd = tc.cwd == Cwd::Start  ? halvo_test::CurrentDir()
                                : tc.cwd == Cwd::Home ? arg
                                                      : arg + "/.halvo";
        EXPECT_EQ(child.Receive(), cwd);
        EXPECT_EQ(child.Receive(), chdirFails ? "no lock" : "lock");
        EXPECT_EQ(child.Receive(), "no lock");
        EXPECT_EQ(child.Wait(), 0);
        std::set<std::string> after;
        // Each listed entry adds itself and each of its parents. For example, the long tail adds
        // every 'x' directory level above it. The set removes duplicates and keeps the same order
        // that Names yields.
        for (const std::string& name : tc.after)
            for (fs::path p = expand(name); !p.empty(); p = p.parent_path())
                after.insert(p.string());
        EXPECT_EQ(Names(Tree(home)), std::vector<std::string>(after.begin(), after.end()));
    }
}
