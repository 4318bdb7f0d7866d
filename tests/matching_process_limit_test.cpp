// halvo-filter under a process limit: list matching needs no child process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_home.h"

namespace fs = std::filesystem;

namespace {

// Under a process limit that allows no child at all, lines with intervals
// and back references still get their verdict: matching forks nothing.
TEST(MatchingInFilter, NoChildProcessUnderAProcessLimit)
{
    halvo_test::Lists lists;
    lists.bounce = "x\\{1,3\\}@nowhere\\.example\n\\(a\\)\\1@x\\.org\n";
    lists.white = "friend\\{1\\}@x\\.org\n";
    halvo_test::TestHome home(halvo_test::HomeTree::PerUser, lists);
    const std::string mail = halvo_test::MakeMail(
        {"From: Friend <friend@x.org>", "To: me@example.org", "Subject: hi"}, "Hello.\n");
    halvo_test::ProgramOptions options = home.Options(mail, halvo_test::UniqueUser("nproc"));
    options.processLimit = 1;
    // The leak checker of a sanitizer build needs a process of its own at exit.
    const char* sanitizer = ::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
    if (::geteuid() == 0) {
        // Root is exempt from the limit: run as a user id of its own, with no
        // other process counted against it.
        const uid_t uid = 60000 + static_cast<uid_t>(::getpid() % 5000);
        for (const auto& entry : fs::recursive_directory_iterator(home.Root()))
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
        ASSERT_EQ(::chown(home.Root().c_str(), uid, uid), 0);
        options.runAs = halvo_test::Identity{uid, uid};
    }
    const halvo_test::ProgramResult r = halvo_test::RunProgram(HALVO_FILTER_BIN, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(halvo_test::FolderFiles(home.Inbox()).size(), 1u);
}

}  // namespace
