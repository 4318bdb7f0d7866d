// The first run on a home builds the per-user tree and the Maildir. A run that
// fails part way (no inodes left, no descriptors left) must leave each tree
// whole or not at all: trees that exist are never completed, so a half one
// would fail every later run. The retry after the fault builds both and takes
// the mail.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quote.h"
#include "test_home.h"

namespace fs = std::filesystem;
using namespace halvo_test;

namespace {

const std::string FirstMail = MakeMail(
    {"From: Newcomer <newcomer@first.example>", "Subject: first mail", "Date: Mon, 14 Dec 2026 08:00:00 +0000"},
    "Hello.\n");

const std::vector<std::string> PerUserTree = {
    ".halvo/incoming.log", ".halvo/lists/blacklist", ".halvo/lists/bouncelist", ".halvo/lists/whitelist",
};
const std::vector<std::string> MaildirTree = {
    "Maildir/cur", "Maildir/new", "Maildir/tmp", "Maildir/.Pending/cur", "Maildir/.Pending/new", "Maildir/.Pending/tmp",
};

enum class Program { Filter, Server };

const char* Name(Program program)
{
    return program == Program::Filter ? "halvo-filter" : "halvo-server";
}

// The mail for halvo-filter, or a menu request for halvo-server, on `home`.
ProgramResult RunOn(Program program, const fs::path& home, const std::string& user, ProgramOptions options = {})
{
    options.env["HOME"] = home.string();
    options.env["USER"] = user;
    if (program == Program::Filter) {
        options.input = FirstMail;
        return RunProgram(HALVO_FILTER_BIN, options);
    }
    options.env["QUERY_STRING"] = "";
    options.env["REQUEST_METHOD"] = "GET";
    options.env["REMOTE_USER"] = std::nullopt;
    return RunProgram(HALVO_SERVER_BIN, options);
}

// A failed run says so in the program's own way and leaves each tree whole or
// absent, and nothing else in the home (no staging directory either).
void ExpectCleanFailure(Program program, const ProgramResult& r, const fs::path& home)
{
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, program == Program::Filter ? 75 : 255) << r.err;
    EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
    for (const std::string& entry : ListDir(home)) {
        if (entry == ".halvo") {
            for (const std::string& path : PerUserTree)
                EXPECT_TRUE(fs::is_regular_file(home / path)) << "half per-user tree: " << path << " missing";
        } else if (entry == "Maildir") {
            for (const std::string& path : MaildirTree)
                EXPECT_TRUE(fs::is_directory(home / path)) << "half Maildir: " << path << " missing";
        } else {
            ADD_FAILURE() << "left in the home: " << entry;
        }
    }
}

// The retry without the fault: both trees whole, the mail deferred (the
// lists are empty) and listed, stored as received.
void ExpectRetryTakesTheMail(const fs::path& home, const std::string& user)
{
    const ProgramResult r = RunOn(Program::Filter, home, user);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& path : PerUserTree)
        EXPECT_TRUE(fs::is_regular_file(home / path)) << path;
    for (const std::string& path : MaildirTree)
        EXPECT_TRUE(fs::is_directory(home / path)) << path;
    const auto stored = FolderFiles(home / "Maildir" / ".Pending");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->second, FirstMail);
    EXPECT_EQ(ReadFile(home / ".halvo" / "pending.log"), stored.begin()->first + "\n");
}

// A run that succeeds outright on the first try ends the table; the limits
// below it are the ones that fail somewhere along the way.
constexpr int MostSteps = 64;

}  // namespace

// Every descriptor limit from "not even the lock file" up to enough (below
// four the loader cannot open the programs' libraries): each failing run is
// followed by a retry with the usual limit.
TEST(FirstRun, DescriptorLimitLeavesNoHalfTree)
{
    if (SanitizedBuild)
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    for (const Program program : {Program::Filter, Program::Server}) {
        bool succeeded = false;
        int failures = 0;
        for (rlim_t limit = 4; limit < 4 + MostSteps && !succeeded; ++limit) {
            SCOPED_TRACE(std::string(Name(program)) + " with descriptor limit " + std::to_string(limit));
            TempDir dir;
            const fs::path home = dir.Path();
            const std::string user = UniqueUser("fds");
            ProgramOptions options;
            options.descriptorLimit = limit;
            const ProgramResult r = RunOn(program, home, user, options);
            if (r.status == 0) {
                succeeded = true;
                continue;
            }
            ++failures;
            ExpectCleanFailure(program, r, home);
            ExpectRetryTakesTheMail(home, user);
        }
        EXPECT_TRUE(succeeded) << Name(program) << " never ran";
        EXPECT_GE(failures, 1) << Name(program) << ": no limit made it fail";
    }
}

// A first run that cannot make its staging directory (no space, an I/O
// error, no permission) builds nothing at all, not even in place, where a
// kill or a fault part way would leave a half tree; the next run builds both.
TEST(FirstRun, StagingDirectoryThatCannotBeMadeBuildsNothing)
{
    for (const int err : {ENOSPC, EIO, EACCES}) {
        SCOPED_TRACE(std::strerror(err));
        TempDir dir;
        const fs::path home = dir.Path();
        const std::string user = UniqueUser("staging");
        ProgramOptions options;
        options.env["HALVO_TEST_STAGING_ERRNO"] = std::to_string(err);
        options.env["HOME"] = home.string();
        options.env["USER"] = user;
        options.input = FirstMail;
        const ProgramResult r = RunProgram(HALVO_FILTER_STAGING_FAULT_BIN, options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Halvo error: mkdir (" + QuotePath(home / ".halvo") + "): Failed to create\n\n");
        EXPECT_EQ(ListDir(home), std::vector<std::string>{});
        ExpectRetryTakesTheMail(home, user);
    }
}

// A home that is a small tmpfs of its own, with room for only `inodes` inodes
// (the home itself among them); needs root to mount.
class OnHostFirstRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
    }

    // Mounts the home afresh; false (with a test failure) when it cannot.
    bool MountHome(const fs::path& home, int inodes)
    {
        const std::string data = "size=2m,mode=0755,nr_inodes=" + std::to_string(inodes);
        if (::mount("tmpfs", home.c_str(), "tmpfs", 0, data.c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs on " << home << ": " << std::strerror(errno);
            return false;
        }
        return true;
    }

    void GrowHome(const fs::path& home)
    {
        ASSERT_EQ(::mount("tmpfs", home.c_str(), "tmpfs", MS_REMOUNT, "nr_inodes=10000"), 0)
            << "remount " << home << ": " << std::strerror(errno);
    }
};

TEST_F(OnHostFirstRun, InodeLimitLeavesNoHalfTree)
{
    for (const Program program : {Program::Filter, Program::Server}) {
        bool succeeded = false;
        int failures = 0;
        for (int inodes = 1; inodes <= MostSteps && !succeeded; ++inodes) {
            SCOPED_TRACE(std::string(Name(program)) + " with " + std::to_string(inodes) + " inodes");
            TempDir dir;
            const fs::path home = dir.Path() / "home";
            fs::create_directory(home);
            if (!MountHome(home, inodes))
                return;
            const std::string user = UniqueUser("inodes");
            const ProgramResult r = RunOn(program, home, user);
            if (r.status == 0) {
                succeeded = true;
            } else {
                ++failures;
                ExpectCleanFailure(program, r, home);
                GrowHome(home);
                ExpectRetryTakesTheMail(home, user);
            }
            ::umount2(home.c_str(), MNT_DETACH);
        }
        EXPECT_TRUE(succeeded) << Name(program) << " never ran";
        EXPECT_GT(failures, 10) << Name(program) << ": the limits never reached the Maildir";
    }
}
