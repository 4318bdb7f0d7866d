// Printing, adding to and deleting from the address lists through the engine.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "forked_child.h"
#include "halvo.h"
#include "quote.h"
#include "temp_dir.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ChildOptions;
using halvo_test::InChild;
using halvo_test::HomeTree;
using halvo_test::TestHome;
using File = Halvo::File;

// Sets USER to a name made unique for this suite before each engine is built, then checks start-up
// left no error text. EXPECT rather than ASSERT lets the calling test go on and show its own
// failures too.
std::unique_ptr<Halvo> Engine(const TestHome& h)
{
    halvo_test::SetUser(halvo_test::UniqueUser("lists"));
    auto engine = std::make_unique<Halvo>(h.Home().string());
    EXPECT_EQ(engine->error(), "");
    return engine;
}

// The match is exact: case differs, or a space on either side, and the result is File::None, as it
// is for the empty name.
TEST(ListMaintenance, GetFileFromStringTakesOnlyTheExactNames)
{
    const struct {
        std::string name;
        File file;
    } cases[] = {
        {"whitelist", File::WhiteList}, {"blacklist", File::BlackList}, {"bouncelist", File::BounceList},
        {"WhiteList", File::None},      {" whitelist", File::None},     {"whitelist ", File::None},
        {"", File::None},               {"Unknown", File::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Halvo::GetFileFromString(c.name), c.file) << "[" << c.name << "]";
}

TEST(ListMaintenance, DoListWritesEveryLineWithALineFeed)
{
    const TestHome h(HomeTree::Full);
    // The file holds an empty middle line and no final line feed. DoList prints each line with its
    // own line feed, so the output gains one at the end and keeps the empty line.
    halvo_test::WriteFile(h.PerUser() / "lists" / "blacklist", "a@x\n\n.*@spam\\.org");
    auto engine = Engine(h);

    std::ostringstream out;
    EXPECT_TRUE(engine->DoList(File::BlackList, out));
    EXPECT_EQ(out.str(), "a@x\n\n.*@spam\\.org\n");

    std::ostringstream none;
    // File::None is refused with a message on stderr and nothing printed. error() stays empty, so
    // the refusal never reaches the engine's error state.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(engine->DoList(File::None, none));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unknown list name.\n");
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(engine->error(), "");

    // A missing list still counts as listed (true, nothing printed), but error() names the file it
    // could not open, its path quoted.
    fs::remove(h.PerUser() / "lists" / "bouncelist");
    std::ostringstream missing;
    EXPECT_TRUE(engine->DoList(File::BounceList, missing));
    EXPECT_EQ(missing.str(), "");
    EXPECT_EQ(engine->error(), "Can't open file '" + QuotePath(h.PerUser() / "lists" / "bouncelist") + "'");
}

// Entries are compared as text, case-sensitive, never as patterns. An empty entry matches an empty
// line. If the last line lacks a line feed, one is added before a new entry ("a\nb" + "c" gives
// "a\nb\nc\n"). When the entry is already there the file is left byte for byte, missing line feed
// included.
TEST(ListMaintenance, DoAddToListAppendsOnlyEntriesNotYetPresent)
{
    const struct {
        std::string before;
        std::string entry;
        std::string after;
    } cases[] = {
        {"a\nb\n", "b", "a\nb\n"},
        {"b\na\nb\n", "b", "b\na\nb\n"},
        {".*@x\\.org\n", "joe@x.org", ".*@x\\.org\njoe@x.org\n"},  // text, not pattern, comparison
        {"A@X\n", "a@x", "A@X\na@x\n"},
        {"a\n", "", "a\n\n"},
        {"a\n\nb\n", "", "a\n\nb\n"},
        {"", "c", "c\n"},
        {"a\nb", "c", "a\nb\nc\n"},  // the last line keeps its own line
        {"a\nb", "b", "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + "|" + c.entry);
        const TestHome h(HomeTree::Full);
        const fs::path list = h.PerUser() / "lists" / "whitelist";
        halvo_test::WriteFile(list, c.before);
        auto engine = Engine(h);
        EXPECT_TRUE(engine->DoAddToList(File::WhiteList, c.entry));
        EXPECT_EQ(halvo_test::ReadFile(list), c.after);
        EXPECT_EQ(engine->error(), "");
    }
}

// The failed open lands in error() while the call still returns true and the list is created
// holding just the entry.
TEST(ListMaintenance, DoAddToListCreatesAMissingList)
{
    const TestHome h(HomeTree::Full);
    const fs::path list = h.PerUser() / "lists" / "bouncelist";
    fs::remove(list);
    auto engine = Engine(h);
    EXPECT_TRUE(engine->DoAddToList(File::BounceList, "x@y"));
    EXPECT_EQ(halvo_test::ReadFile(list), "x@y\n");
    EXPECT_EQ(engine->error(), "Can't open file '" + QuotePath(list) + "'");
}

// Every line equal to the entry goes, and each kept line is written back with its own line feed
// ("a\nb" minus "a" gives "b\n"). An empty entry drops empty lines; ".*" is not read as a pattern.
// No .new file may remain afterwards.
TEST(ListMaintenance, DoDeleteFromListRemovesEveryEqualLine)
{
    const struct {
        std::string before;
        std::string entry;
        std::string after;
    } cases[] = {
        {"a\nb\na\nc\na\n", "a", "b\nc\n"},
        {"a\nb", "a", "b\n"},
        {"a\nb", "b", "a\n"},
        {"a\n\nb\n", "", "a\nb\n"},
        {"only\n", "only", ""},
        {".*\n", "x", ".*\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + "|" + c.entry);
        const TestHome h(HomeTree::Full);
        const fs::path list = h.PerUser() / "lists" / "blacklist";
        halvo_test::WriteFile(list, c.before);
        auto engine = Engine(h);
        EXPECT_TRUE(engine->DoDeleteFromList(File::BlackList, c.entry));
        EXPECT_EQ(halvo_test::ReadFile(list), c.after);
        EXPECT_FALSE(fs::exists(h.PerUser() / "lists" / "blacklist.new"));
        EXPECT_EQ(engine->error(), "");
    }
}

// The file's time is set a day back so that any rewrite would show up in its time, and its inode
// is kept so that a replacement by a new file would show up too. "A" differs from "a" by case, so
// nothing matches and neither may change.
TEST(ListMaintenance, DoDeleteFromListOfAnAbsentEntryLeavesTheFileAlone)
{
    const TestHome h(HomeTree::Full);
    const fs::path list = h.PerUser() / "lists" / "whitelist";
    halvo_test::WriteFile(list, "a\nb");
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(list, past);
    struct stat before {};
    ASSERT_EQ(::stat(list.c_str(), &before), 0);

    auto engine = Engine(h);
    EXPECT_TRUE(engine->DoDeleteFromList(File::WhiteList, "A"));
    struct stat after {};
    ASSERT_EQ(::stat(list.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::last_write_time(list), past);
    EXPECT_EQ(halvo_test::ReadFile(list), "a\nb");
}

TEST(ListMaintenance, LeftoverNewFileNeverReachesTheList)
{
    const TestHome h(HomeTree::Full);
    const fs::path list = h.PerUser() / "lists" / "whitelist";
    halvo_test::WriteFile(list, "a\nb\n");
    // A stale whitelist.new must be overwritten, not added to. Afterwards the directory again
    // holds only the three lists.
    halvo_test::WriteFile(h.PerUser() / "lists" / "whitelist.new", "left\nover\nfrom before\n");
    auto engine = Engine(h);
    EXPECT_TRUE(engine->DoDeleteFromList(File::WhiteList, "a"));
    EXPECT_EQ(halvo_test::ReadFile(list), "b\n");
    EXPECT_EQ(halvo_test::ListDir(h.PerUser() / "lists"),
              (std::vector<std::string>{"blacklist", "bouncelist", "whitelist"}));
}

TEST(ListMaintenance, NoneIsRefusedWithoutTouchingAnything)
{
    const TestHome h(HomeTree::Full);
    auto engine = Engine(h);
    EXPECT_FALSE(engine->DoAddToList(File::None, "x"));
    EXPECT_FALSE(engine->DoDeleteFromList(File::None, "x"));
    // 7 is no File value, and it is refused like File::None: false, no error text, and no file for
    // an unknown list.
    EXPECT_FALSE(engine->DoAddToList(static_cast<File>(7), "x"));
    EXPECT_EQ(engine->error(), "");
    EXPECT_FALSE(fs::exists(h.PerUser() / "Unknown"));
    EXPECT_FALSE(fs::exists(h.PerUser() / "Unknown.new"));
}

// A new list that cannot be written in full never replaces the list.
TEST(ListMaintenance, FailedRewriteKeepsTheListAndSaysWhy)
{
    const TestHome h(HomeTree::Full);
    const fs::path lists = h.PerUser() / "lists";
    const fs::path list = lists / "blacklist";
    std::string content;
    // 200 lines of 20 to 22 bytes, 4290 bytes in all, so even the list less one line (4270) cannot
    // fit under the 1000-byte limit set below.
    for (int i = 0; i < 200; ++i)
        content += "sender" + std::to_string(i) + "@example.org\n";
    halvo_test::WriteFile(list, content);
    const std::string newFile = QuotePath(lists / "blacklist.new");

    // Room for a part of the new list only, as on a full disk.
    ChildOptions smallFiles;
    smallFiles.fileSizeLimit = 1000;
    // InChild runs the lambda under the given options; an empty string back means every check
    // inside held, any other text says which failed.
    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                      auto engine = Engine(h);
                      // The deletion still returns true when the rewrite fails; only error()
                      // tells, with the system's reason after the quoted .new path.
                      if (!engine->DoDeleteFromList(File::BlackList, "sender7@example.org"))
                          return "the deletion failed: " + engine->error();
                      return engine->error() == "Can't write file '" + newFile + "': File too large."
                                 ? ""
                                 : "error: " + engine->error();
                  },
                  smallFiles),
              "");
    // The list keeps its full old content and the partial .new file is removed.
    EXPECT_EQ(halvo_test::ReadFile(list), content);
    EXPECT_FALSE(fs::exists(lists / "blacklist.new"));

    // The new file cannot be made at all; and an append that is refused.
    fs::permissions(list, fs::perms::owner_read);
    // The directory loses write permission so no .new file can be made, and the list becomes
    // read-only so an append fails too; the child runs unprivileged on the tree under h.Root().
    fs::permissions(lists, fs::perms::owner_read | fs::perms::owner_exec);
    ChildOptions unprivileged;
    unprivileged.unprivileged = true;
    unprivileged.tree = h.Root();
    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                      auto engine = Engine(h);
                      if (!engine->DoDeleteFromList(File::BlackList, "sender7@example.org") ||
                          engine->error() != "Can't write file '" + newFile + "': Permission denied.")
                          return "delete: " + engine->error();
                      // Both calls return true, and their errors differ: "write" names the new
                      // file, "append" names the list itself.
                      if (!engine->DoAddToList(File::BlackList, "new@example.org") ||
                          engine->error() != "Can't append to file '" + QuotePath(list) + "': Permission denied.")
                          return "append: " + engine->error();
                      return "";
                  },
                  unprivileged),
              "");
    EXPECT_EQ(halvo_test::ReadFile(list), content);
    EXPECT_EQ(halvo_test::ListDir(lists), (std::vector<std::string>{"blacklist", "bouncelist", "whitelist"}));
}

TEST(ListMaintenance, FailedAppendLeavesNoTornEntry)
{
    const TestHome h(HomeTree::Full);
    const fs::path list = h.PerUser() / "lists" / "whitelist";
    halvo_test::WriteFile(list, "first@example.org\n");
    ChildOptions smallFiles;
    // The list holds 18 bytes; the 31-byte entry and its line feed cannot fit under 24, and the
    // file must come back exactly as it was, with no part of the entry added.
    smallFiles.fileSizeLimit = 24;
    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                      auto engine = Engine(h);
                      if (!engine->DoAddToList(File::WhiteList, "a-rather-long-entry@example.org") ||
                          engine->error() != "Can't append to file '" + QuotePath(list) + "': File too large.")
                          return "append: " + engine->error();
                      return "";
                  },
                  smallFiles),
              "");
    EXPECT_EQ(halvo_test::ReadFile(list), "first@example.org\n");
}

// A list whose file says it holds more than a walk could read (as a read
// error would leave it) is not rewritten from the part that was read.
TEST(ListMaintenance, ShortReadNeverBecomesTheNewList)
{
    // A file whose stated size is larger than what reading it yields; the test is skipped where no
    // such file exists.
    const fs::path shortFile = "/sys/devices/system/cpu/online";  // sized 4096, holds a few bytes
    std::error_code ec;
    const std::string content = halvo_test::ReadFile(shortFile);
    if (content.empty() || fs::file_size(shortFile, ec) <= content.size() || ec)
        GTEST_SKIP() << "no file here whose size exceeds what can be read";
    const TestHome h(HomeTree::Full);
    const fs::path list = h.PerUser() / "lists" / "blacklist";
    fs::remove(list);
    fs::create_symlink(shortFile, list);
    auto engine = Engine(h);
    // The first line is surely in the list, so a full read would lead to a rewrite. The call
    // returns true, reports the read error, and the symlink stays with no .new file beside it.
    EXPECT_TRUE(engine->DoDeleteFromList(File::BlackList, content.substr(0, content.find('\n'))));
    EXPECT_EQ(engine->error(), "Can't read file '" + QuotePath(list) + "': Input/output error.");
    EXPECT_TRUE(fs::is_symlink(list));
    EXPECT_FALSE(fs::exists(h.PerUser() / "lists" / "blacklist.new"));
}

}  // namespace
