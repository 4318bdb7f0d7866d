// The lock file in /tmp: its name, the wait between engines of one user word,
// files that cannot be locked, and lock files shared by several accounts.

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "engine_child.h"
#include "process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using halvo_test::Child;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A home with the per-user directory in place, so that engines only lock.
fs::path PreparedHome(const halvo_test::TempDir& tmp, const std::string& name = "home")
{
    const fs::path home = tmp.Path() / name;
    fs::create_directories(home / ".halvo/lists");
    halvo_test::WriteFile(home / ".halvo/lists/whitelist", "");
    fs::create_directories(home / "Maildir");
    return home;
}

// Builds an engine in a child and reports its error text, keeping the engine
// until the parent releases the child.
void HoldEngine(Child& c, const fs::path& home, const std::optional<std::string>& user)
{
    halvo_test::SetUser(user);
    Halvo h(home.string());
    c.Send(h.error());
    c.AwaitParent();
}

// Lock-wait seconds of a waiter, so that its attempts follow each other fast.
constexpr milliseconds ShortSecond(5);

// A waiter that cannot be slow enough to miss the holder: a bounded wait,
// over before the parent releases the holder, shows that this user word has
// to wait; then an unbounded wait, built once the holder is gone.
void WaitThenHoldEngine(Child& c, const fs::path& home, const std::string& user)
{
    halvo_test::SetUser(user);
    CurrentLockTestSettings().second = ShortSecond;
    {
        Halvo bounded(home.string(), LockPolicy{std::nullopt, 3});
        c.Send(bounded.error());
    }
    HoldEngine(c, home, user);
}

std::string HeldFor3s(const std::string& user)
{
    return "lock (\"" + halvo_test::LockPathFor(user).string() + "\"): held by another process for 3 s\n";
}

}  // namespace

TEST(EngineLock, NameComesFromUserWord)
{
    const std::string unique = halvo_test::UniqueUser("name");
    const struct {
        std::optional<std::string> user;
        std::string path;
    } cases[] = {
        {unique, "/tmp/halvo.lock." + unique},
        {std::nullopt, "/tmp/halvo.lock.halvo"},
        {"", "/tmp/halvo.lock."},
    };
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        Child child([&](Child& c) {
            halvo_test::SetUser(tc.user);
            Halvo h(home.string());
            c.Send(h.error());
            c.Send(HalvoTestPeer::LockFile(h).string());
            c.Send(std::to_string(halvo_test::ModeOf(tc.path)));
        });
        EXPECT_EQ(child.Receive(), "");
        EXPECT_EQ(child.Receive(), tc.path);
        EXPECT_EQ(child.Receive(), std::to_string(S_IFREG | 0666));
        EXPECT_EQ(child.Wait(), 0);
    }
    // The shared names may be in use by other engines; the unique one is not.
    EXPECT_TRUE(halvo_test::Missing("/tmp/halvo.lock." + unique));
}

TEST(EngineLock, SameUserWaitsForTheHolderAnotherUserDoesNot)
{
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    const std::string user = halvo_test::UniqueUser("wait");
    const std::string other = halvo_test::UniqueUser("other");

    Child first([&](Child& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(first.Receive(), "");
    EXPECT_FALSE(halvo_test::Missing(halvo_test::LockPathFor(user)));

    Child second([&](Child& c) { WaitThenHoldEngine(c, home, user); });
    Child stranger([&](Child& c) { HoldEngine(c, home, other); });
    // The holder is released only below: every timeout here is a hang guard.
    EXPECT_EQ(stranger.Receive(seconds(60)), "") << "another user word must not wait";
    EXPECT_EQ(second.Receive(seconds(60)), HeldFor3s(user));
    EXPECT_EQ(second.Receive(milliseconds(0)), std::nullopt) << "built while the lock was held";

    first.Release();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Receive(seconds(60)), "");

    second.Release();
    stranger.Release();
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(stranger.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(halvo_test::LockPathFor(user)));
    EXPECT_TRUE(halvo_test::Missing(halvo_test::LockPathFor(other)));
}

// Something planted at the lock name: construction ends with an error at
// once, and nothing is created or changed through a link.
TEST(EngineLock, UnopenableLockFileGivesAnErrorWithoutWaiting)
{
    halvo_test::TempDir tmp;
    const fs::path target = tmp.Path() / "target";
    const fs::path existing = tmp.Path() / "existing";
    halvo_test::WriteFile(existing, "keep");
    fs::permissions(existing, fs::perms(0600));
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    } cases[] = {
        {"link to a missing file", [&](const fs::path& lock) { fs::create_symlink(target, lock); },
         "Too many levels of symbolic links"},
        {"link to an existing file", [&](const fs::path& lock) { fs::create_symlink(existing, lock); },
         "Too many levels of symbolic links"},
        {"directory", [](const fs::path& lock) { fs::create_directory(lock); }, "Is a directory"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const fs::path home = tmp.Path() / (std::string("home-") + tc.name);
        fs::create_directory(home);
        const std::string user = halvo_test::UniqueUser("planted");
        const fs::path lock = halvo_test::LockPathFor(user);
        tc.plant(lock);

        Child child([&](Child& c) {
            halvo_test::SetUser(user);
            Halvo h(home.string());
            c.Send(h.error());
            c.Send(halvo_test::CurrentDir());
        });
        EXPECT_EQ(child.Receive(seconds(60)), "open (\"" + lock.string() + "\"): " + tc.reason + "\n");
        EXPECT_EQ(child.Receive(), home.string());
        EXPECT_EQ(child.Wait(seconds(60)), 0);

        EXPECT_TRUE(halvo_test::Missing(target));
        EXPECT_EQ(halvo_test::ReadFile(existing), "keep");
        EXPECT_EQ(halvo_test::ModeOf(existing), S_IFREG | 0600);
        EXPECT_EQ(halvo_test::ListDir(home), std::vector<std::string>{}) << "nothing is set up without the lock";
        EXPECT_FALSE(halvo_test::Missing(lock)) << "the planted entry stays";
        std::error_code ec;
        fs::remove(lock, ec);
    }
}

namespace {

// An account made with useradd for this test and removed afterwards.
class TestAccount {
public:
    explicit TestAccount(const std::string& tag)
    {
        static int counter = 0;
        name = "hvt" + std::to_string(::getpid()) + tag + std::to_string(counter++);
        halvo_test::ProcessOptions add;
        add.args = {"-M", "-s", "/usr/sbin/nologin", name};
        const auto r = halvo_test::RunProcess("/usr/sbin/useradd", add);
        if (r.status != 0)
            throw std::runtime_error("useradd failed: " + r.err);
        const passwd* pw = ::getpwnam(name.c_str());
        if (pw == nullptr)
            throw std::runtime_error("no passwd entry for " + name);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    ~TestAccount()
    {
        halvo_test::ProcessOptions del;
        del.args = {name};
        halvo_test::RunProcess("/usr/sbin/userdel", del);
    }

    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Sets fs.protected_regular for a while and puts the old value back.
class ProtectedRegular {
public:
    ProtectedRegular() : original(Read()) {}
    ~ProtectedRegular()
    {
        if (!original.empty())
            Set(original);
    }
    bool Set(const std::string& value)
    {
        std::ofstream out(Path);
        out << value << "\n";
        out.close();
        return out.good() && Read() == value;
    }
    const std::string& Original() const { return original; }

private:
    static constexpr const char* Path = "/proc/sys/fs/protected_regular";
    static std::string Read()
    {
        std::string text = halvo_test::ReadFile(Path);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    std::string original;
};

}  // namespace

TEST(OnHostEngineLock, AccountsShareOneLockFileName)
{
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd";
    TestAccount alice("a");
    TestAccount bob("b");
    halvo_test::TempDir tmp;
    fs::permissions(tmp.Path(), fs::perms(0755));
    const fs::path aliceHome = PreparedHome(tmp, "alice");
    const fs::path bobHome = PreparedHome(tmp, "bob");
    const std::string word = halvo_test::UniqueUser("shared");
    const fs::path lock = halvo_test::LockPathFor(word);
    const struct RemoveLock {
        fs::path path;
        ~RemoveLock() { ::unlink(path.c_str()); }
    } removeLock{lock};

    // Across accounts the lock keeps engines apart as well.
    {
        Child holder([&](Child& c) {
            halvo_test::BecomeAccount(aliceHome, alice.uid, alice.gid);
            HoldEngine(c, aliceHome, word);
        });
        ASSERT_EQ(holder.Receive(), "");
        Child waiter([&](Child& c) {
            halvo_test::BecomeAccount(bobHome, bob.uid, bob.gid);
            WaitThenHoldEngine(c, bobHome, word);
        });
        EXPECT_EQ(waiter.Receive(seconds(60)), HeldFor3s(word));
        EXPECT_EQ(waiter.Receive(milliseconds(0)), std::nullopt) << "built while the lock was held";
        holder.Release();
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_EQ(waiter.Receive(seconds(60)), "");
        waiter.Release();
        EXPECT_EQ(waiter.Wait(), 0);
        EXPECT_TRUE(halvo_test::Missing(lock));
    }

    // A lock file left behind by one of alice's engines that never ended.
    {
        Child leaver([&](Child& c) {
            halvo_test::BecomeAccount(aliceHome, alice.uid, alice.gid);
            halvo_test::SetUser(word);
            Halvo* h = new Halvo(aliceHome.string());
            c.Send(h->error());
            // The child ends without destroying it.
        });
        EXPECT_EQ(leaver.Receive(), "");
        EXPECT_EQ(leaver.Wait(), 0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);
    EXPECT_EQ(st.st_mode, S_IFREG | 0666);

    // bob takes alice's file, under each kernel setting; his removal is
    // refused by the sticky /tmp, and he still ends normally with the lock
    // given up (a second engine of his gets it at once).
    ProtectedRegular setting;
    std::vector<std::string> values = {setting.Original()};
    for (const std::string v : {"1", "2"})
        if (v != setting.Original() && setting.Set(v))
            values.push_back(v);
    if (!setting.Original().empty())
        setting.Set(setting.Original());
    for (const std::string& value : values) {
        SCOPED_TRACE("fs.protected_regular=" + value);
        if (!setting.Original().empty()) {
            ASSERT_TRUE(setting.Set(value));
        }
        Child taker([&](Child& c) {
            halvo_test::BecomeAccount(bobHome, bob.uid, bob.gid);
            halvo_test::SetUser(word);
            {
                Halvo h(bobHome.string());
                c.Send(h.error());
            }
            Halvo again(bobHome.string());
            c.Send(again.error());
        });
        EXPECT_EQ(taker.Receive(seconds(60)), "");
        EXPECT_EQ(taker.Receive(seconds(60)), "");
        EXPECT_EQ(taker.Wait(seconds(60)), 0);
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, alice.uid);
    }
    if (values.size() < 3)
        std::cout << "fs.protected_regular could not be changed; tested with " << setting.Original() << " only\n";
}

// The same through a program, as a user runs it.
TEST(EngineLock, ProgramWaitsForTheLockAndReportsAnUnopenableOne)
{
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    const std::string user = halvo_test::UniqueUser("prog");
    halvo_test::ProcessOptions options;
    options.env = {{"HOME", home.string()}, {"USER", user}};
    const auto run = [&](milliseconds second) {
        halvo_test::ProcessOptions timed = options;
        timed.env["HALVO_TEST_LOCK_SECOND_MS"] = std::to_string(second.count());
        const auto r = halvo_test::RunProcess(HALVO_PENDING_TEST_BIN, timed);
        return std::to_string(r.status) + "|" + r.out + "|" + r.err;
    };

    Child holder([&](Child& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(holder.Receive(), "");
    // Held throughout, the program's counted wait runs out.
    EXPECT_EQ(run(ShortSecond), "255||Halvo error: lock (\"" + halvo_test::LockPathFor(user).string() +
                         "\"): held by another process for 60 s\n\n");
    // With whole seconds, the wait outlasts however long the release takes.
    Child runner([&](Child& c) { c.Send(run(seconds(1))); });
    EXPECT_EQ(runner.Receive(milliseconds(0)), std::nullopt) << "ran while the lock was held";
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(runner.Receive(seconds(60)), "0||");
    EXPECT_EQ(runner.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(halvo_test::LockPathFor(user)));

    const fs::path lock = halvo_test::LockPathFor(user);
    fs::create_symlink(tmp.Path() / "target", lock);
    const auto r = halvo_test::RunProcess(HALVO_PENDING_TEST_BIN, options);
    std::error_code ec;
    fs::remove(lock, ec);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Halvo error: open (\"" + lock.string() + "\"): Too many levels of symbolic links\n\n");
    EXPECT_TRUE(halvo_test::Missing(tmp.Path() / "target"));
}

// A bounded wait gives up with a message naming the lock file; the seconds
// are counted through the test setting, so the case runs in milliseconds.
TEST(EngineLock, BoundedWaitEndsWithAMessageWhileAnotherHolds)
{
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    const std::string user = halvo_test::UniqueUser("bound");

    Child holder([&](Child& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(holder.Receive(), "");

    Child waiter([&](Child& c) {
        halvo_test::SetUser(user);
        CurrentLockTestSettings().second = milliseconds(5);
        Halvo h(home.string(), LockPolicy{std::nullopt, 60});
        c.Send(h.error());
        c.Send(std::to_string(HalvoTestPeer::LockFd(h)));
    });
    EXPECT_EQ(waiter.Receive(seconds(60)),
              "lock (\"" + halvo_test::LockPathFor(user).string() + "\"): held by another process for 60 s\n");
    EXPECT_EQ(waiter.Receive(), "-1");
    EXPECT_EQ(waiter.Wait(), 0);

    // The holder's file is untouched by the waiter's failure.
    EXPECT_FALSE(halvo_test::Missing(halvo_test::LockPathFor(user)));
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(halvo_test::LockPathFor(user)));
}

// A word with "/" names no file in /tmp: refused before any path is built,
// whether it comes from USER or from the program.
TEST(EngineLock, WordWithASeparatorIsRefused)
{
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    const fs::path victim = tmp.Path() / "victim";
    halvo_test::WriteFile(victim, "keep");
    const std::string word = "x/../.." + victim.string();
    const std::string expected = "lock word (\"" + word + "\"): holds a \"/\", so it names no file in /tmp\n";

    for (const bool fromUser : {true, false}) {
        SCOPED_TRACE(fromUser ? "USER" : "policy");
        Child child([&](Child& c) {
            halvo_test::SetUser(fromUser ? std::optional<std::string>(word) : std::nullopt);
            Halvo h(home.string(), fromUser ? LockPolicy{} : LockPolicy{word, 1});
            c.Send(h.error());
        });
        EXPECT_EQ(child.Receive(), expected);
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_EQ(halvo_test::ReadFile(victim), "keep");
    }
}

// The program's word names the lock file, whatever USER holds.
TEST(EngineLock, PolicyWordNamesTheLockFile)
{
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    const std::string word = halvo_test::UniqueUser("word");
    Child child([&](Child& c) {
        halvo_test::SetUser(std::string("someone-else"));
        Halvo h(home.string(), LockPolicy{word, std::nullopt});
        c.Send(h.error());
        c.Send(HalvoTestPeer::LockFile(h).string());
    });
    EXPECT_EQ(child.Receive(), "");
    EXPECT_EQ(child.Receive(), halvo_test::LockPathFor(word));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(halvo_test::LockPathFor(word)));
}

// A file put at the lock name while the lock is held is not the holder's to
// remove.
TEST(EngineLock, ReleaseLeavesAFileThatReplacedTheLockedOne)
{
    halvo_test::TempDir tmp;
    const fs::path home = PreparedHome(tmp);
    const std::string user = halvo_test::UniqueUser("replaced");
    const fs::path lock = halvo_test::LockPathFor(user);

    Child holder([&](Child& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(holder.Receive(), "");
    fs::remove(lock);
    halvo_test::WriteFile(lock, "someone else's");
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(halvo_test::ReadFile(lock), "someone else's");
    fs::remove(lock);
}
