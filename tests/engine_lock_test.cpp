// The lock file in /tmp: its name, the wait between engines of one user word,
// files that cannot be locked, and lock files shared by several accounts.

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "forked_child.h"
#include "halvo_test_peer.h"
#include "lock_file.h"
#include "program.h"
#include "quote.h"
#include "temp_dir.h"
#include "test_account.h"
#include "test_home.h"

namespace fs = std::filesystem;
using halvo_test::ForkedChild;
using halvo_test::HomeTree;
using halvo_test::LockFileOf;
using halvo_test::TestHome;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Builds an engine in a child and reports its error text, keeping the engine
// until the parent releases the child.
void HoldEngine(ForkedChild& c, const fs::path& home, const std::optional<std::string>& user)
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
void WaitThenHoldEngine(ForkedChild& c, const fs::path& home, const std::string& user)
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
    return "lock (" + QuotePath(LockFileOf(user)) + "): held by another process for 3 s\n";
}

}  // namespace

TEST(EngineLock, NameComesFromUserWord)
{
    const std::string unique = halvo_test::UniqueUser("name");
    const struct {
        std::optional<std::string> user;
        std::string path;
    } cases[] = {
        // The name is the behaviour here, so it is spelt out.
        {unique, "/tmp/halvo.lock." + unique},
        {std::nullopt, "/tmp/halvo.lock.halvo"},
        {"", "/tmp/halvo.lock."},
    };
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        ForkedChild child([&](ForkedChild& c) {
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
    EXPECT_TRUE(halvo_test::Missing(LockFileOf(unique)));
}

TEST(EngineLock, SameUserWaitsForTheHolderAnotherUserDoesNot)
{
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    const std::string user = halvo_test::UniqueUser("wait");
    const std::string other = halvo_test::UniqueUser("other");

    ForkedChild first([&](ForkedChild& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(first.Receive(), "");
    EXPECT_FALSE(halvo_test::Missing(LockFileOf(user)));

    ForkedChild second([&](ForkedChild& c) { WaitThenHoldEngine(c, home, user); });
    ForkedChild stranger([&](ForkedChild& c) { HoldEngine(c, home, other); });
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
    EXPECT_TRUE(halvo_test::Missing(LockFileOf(user)));
    EXPECT_TRUE(halvo_test::Missing(LockFileOf(other)));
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
        const fs::path lock = LockFileOf(user);
        tc.plant(lock);

        ForkedChild child([&](ForkedChild& c) {
            halvo_test::SetUser(user);
            Halvo h(home.string());
            c.Send(h.error());
            c.Send(halvo_test::CurrentDir());
        });
        EXPECT_EQ(child.Receive(seconds(60)), "open (" + QuotePath(lock) + "): " + tc.reason + "\n");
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
    const TestHome alicePrepared(HomeTree::Full);
    const TestHome bobPrepared(HomeTree::Full);
    for (const TestHome* prepared : {&alicePrepared, &bobPrepared})
        fs::permissions(prepared->Root(), fs::perms(0755));
    const fs::path aliceHome = alicePrepared.Home();
    const fs::path bobHome = bobPrepared.Home();
    halvo_test::TestAccount alice(aliceHome);
    halvo_test::TestAccount bob(bobHome);
    const std::string word = halvo_test::UniqueUser("shared");
    const fs::path lock = LockFileOf(word);
    const struct RemoveLock {
        fs::path path;
        ~RemoveLock() { ::unlink(path.c_str()); }
    } removeLock{lock};

    // Across accounts the lock keeps engines apart as well.
    {
        ForkedChild holder([&](ForkedChild& c) {
            halvo_test::BecomeAccount(aliceHome, alice.uid, alice.gid);
            HoldEngine(c, aliceHome, word);
        });
        ASSERT_EQ(holder.Receive(), "");
        ForkedChild waiter([&](ForkedChild& c) {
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
        ForkedChild leaver([&](ForkedChild& c) {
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
        ForkedChild taker([&](ForkedChild& c) {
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
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    const std::string user = halvo_test::UniqueUser("prog");
    halvo_test::ProgramOptions options;
    options.env = {{"HOME", home.string()}, {"USER", user}};
    const auto run = [&](milliseconds second) {
        halvo_test::ProgramOptions timed = options;
        timed.env["HALVO_TEST_LOCK_SECOND_MS"] = std::to_string(second.count());
        const auto r = halvo_test::RunProgram(HALVO_PENDING_TEST_BIN, timed);
        return std::to_string(r.status) + "|" + r.out + "|" + r.err;
    };

    ForkedChild holder([&](ForkedChild& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(holder.Receive(), "");
    // Held throughout, the program's counted wait runs out.
    EXPECT_EQ(run(ShortSecond), "255||Halvo error: lock (" + QuotePath(LockFileOf(user)) +
                         "): held by another process for 60 s\n\n");
    // With whole seconds, the wait outlasts however long the release takes.
    ForkedChild runner([&](ForkedChild& c) { c.Send(run(seconds(1))); });
    EXPECT_EQ(runner.Receive(milliseconds(0)), std::nullopt) << "ran while the lock was held";
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(runner.Receive(seconds(60)), "0||");
    EXPECT_EQ(runner.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(LockFileOf(user)));

    const fs::path lock = LockFileOf(user);
    fs::create_symlink(prepared.Root() / "target", lock);
    const auto r = halvo_test::RunProgram(HALVO_PENDING_TEST_BIN, options);
    std::error_code ec;
    fs::remove(lock, ec);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Halvo error: open (" + QuotePath(lock) + "): Too many levels of symbolic links\n\n");
    EXPECT_TRUE(halvo_test::Missing(prepared.Root() / "target"));
}

// A bounded wait gives up with a message naming the lock file; the seconds
// are counted through the test setting, so the case runs in milliseconds.
TEST(EngineLock, BoundedWaitEndsWithAMessageWhileAnotherHolds)
{
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    const std::string user = halvo_test::UniqueUser("bound");

    ForkedChild holder([&](ForkedChild& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(holder.Receive(), "");

    ForkedChild waiter([&](ForkedChild& c) {
        halvo_test::SetUser(user);
        CurrentLockTestSettings().second = milliseconds(5);
        Halvo h(home.string(), LockPolicy{std::nullopt, 60});
        c.Send(h.error());
        c.Send(std::to_string(HalvoTestPeer::LockFd(h)));
    });
    EXPECT_EQ(waiter.Receive(seconds(60)),
              "lock (" + QuotePath(LockFileOf(user)) + "): held by another process for 60 s\n");
    EXPECT_EQ(waiter.Receive(), "-1");
    EXPECT_EQ(waiter.Wait(), 0);

    // The holder's file is untouched by the waiter's failure.
    EXPECT_FALSE(halvo_test::Missing(LockFileOf(user)));
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(LockFileOf(user)));
}

// A word with "/" names no file in /tmp: refused before any path is built,
// whether it comes from USER or from the program.
TEST(EngineLock, WordWithASeparatorIsRefused)
{
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    const fs::path victim = prepared.Root() / "victim";
    halvo_test::WriteFile(victim, "keep");
    const std::string word = "x/../.." + victim.string();
    const std::string expected = "lock word (" + QuotePath(word) + "): holds a \"/\", so it names no file in /tmp\n";

    for (const bool fromUser : {true, false}) {
        SCOPED_TRACE(fromUser ? "USER" : "policy");
        ForkedChild child([&](ForkedChild& c) {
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
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    const std::string word = halvo_test::UniqueUser("word");
    ForkedChild child([&](ForkedChild& c) {
        halvo_test::SetUser(std::string("someone-else"));
        Halvo h(home.string(), LockPolicy{word, std::nullopt});
        c.Send(h.error());
        c.Send(HalvoTestPeer::LockFile(h).string());
    });
    EXPECT_EQ(child.Receive(), "");
    EXPECT_EQ(child.Receive(), LockFileOf(word));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(halvo_test::Missing(LockFileOf(word)));
}

// A file put at the lock name while the lock is held is not the holder's to
// remove.
TEST(EngineLock, ReleaseLeavesAFileThatReplacedTheLockedOne)
{
    // The per-user tree is in place, so that engines only lock.
    const TestHome prepared(HomeTree::Full);
    const fs::path home = prepared.Home();
    const std::string user = halvo_test::UniqueUser("replaced");
    const fs::path lock = LockFileOf(user);

    ForkedChild holder([&](ForkedChild& c) { HoldEngine(c, home, user); });
    ASSERT_EQ(holder.Receive(), "");
    fs::remove(lock);
    halvo_test::WriteFile(lock, "someone else's");
    holder.Release();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(halvo_test::ReadFile(lock), "someone else's");
    fs::remove(lock);
}
