// Printing, adding to and deleting from the address lists through the engine.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "halvo.h"
#include "pending_fixture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pending_test::InChild;
using pending_test::PendingHome;
using File = Halvo::File;

std::unique_ptr<Halvo> Engine(const PendingHome& h)
{
    ::setenv("USER", halvo_test::UniqueUser("lists").c_str(), 1);
    auto engine = std::make_unique<Halvo>(h.home.string());
    EXPECT_EQ(engine->error(), "");
    return engine;
}

std::string Quoted(const fs::path& path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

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
    PendingHome h;
    halvo_test::WriteFile(h.halvoDir / "lists" / "blacklist", "a@x\n\n.*@spam\\.org");
    auto engine = Engine(h);

    std::ostringstream out;
    EXPECT_TRUE(engine->DoList(File::BlackList, out));
    EXPECT_EQ(out.str(), "a@x\n\n.*@spam\\.org\n");

    std::ostringstream none;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(engine->DoList(File::None, none));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unknown list name.\n");
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(engine->error(), "");

    fs::remove(h.halvoDir / "lists" / "bouncelist");
    std::ostringstream missing;
    EXPECT_TRUE(engine->DoList(File::BounceList, missing));
    EXPECT_EQ(missing.str(), "");
    EXPECT_EQ(engine->error(), "Can't open file '" + Quoted(h.halvoDir / "lists" / "bouncelist") + "'");
}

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
        PendingHome h;
        const fs::path list = h.halvoDir / "lists" / "whitelist";
        halvo_test::WriteFile(list, c.before);
        auto engine = Engine(h);
        EXPECT_TRUE(engine->DoAddToList(File::WhiteList, c.entry));
        EXPECT_EQ(halvo_test::ReadFile(list), c.after);
        EXPECT_EQ(engine->error(), "");
    }
}

TEST(ListMaintenance, DoAddToListCreatesAMissingList)
{
    PendingHome h;
    const fs::path list = h.halvoDir / "lists" / "bouncelist";
    fs::remove(list);
    auto engine = Engine(h);
    EXPECT_TRUE(engine->DoAddToList(File::BounceList, "x@y"));
    EXPECT_EQ(halvo_test::ReadFile(list), "x@y\n");
    EXPECT_EQ(engine->error(), "Can't open file '" + Quoted(list) + "'");
}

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
        PendingHome h;
        const fs::path list = h.halvoDir / "lists" / "blacklist";
        halvo_test::WriteFile(list, c.before);
        auto engine = Engine(h);
        EXPECT_TRUE(engine->DoDeleteFromList(File::BlackList, c.entry));
        EXPECT_EQ(halvo_test::ReadFile(list), c.after);
        EXPECT_FALSE(fs::exists(h.halvoDir / "lists" / "blacklist.new"));
        EXPECT_EQ(engine->error(), "");
    }
}

TEST(ListMaintenance, DoDeleteFromListOfAnAbsentEntryLeavesTheFileAlone)
{
    PendingHome h;
    const fs::path list = h.halvoDir / "lists" / "whitelist";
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
    PendingHome h;
    const fs::path list = h.halvoDir / "lists" / "whitelist";
    halvo_test::WriteFile(list, "a\nb\n");
    halvo_test::WriteFile(h.halvoDir / "lists" / "whitelist.new", "left\nover\nfrom before\n");
    auto engine = Engine(h);
    EXPECT_TRUE(engine->DoDeleteFromList(File::WhiteList, "a"));
    EXPECT_EQ(halvo_test::ReadFile(list), "b\n");
    EXPECT_EQ(halvo_test::ListDir(h.halvoDir / "lists"),
              (std::vector<std::string>{"blacklist", "bouncelist", "whitelist"}));
}

TEST(ListMaintenance, NoneIsRefusedWithoutTouchingAnything)
{
    PendingHome h;
    auto engine = Engine(h);
    EXPECT_FALSE(engine->DoAddToList(File::None, "x"));
    EXPECT_FALSE(engine->DoDeleteFromList(File::None, "x"));
    EXPECT_FALSE(engine->DoAddToList(static_cast<File>(7), "x"));
    EXPECT_EQ(engine->error(), "");
    EXPECT_FALSE(fs::exists(h.halvoDir / "Unknown"));
    EXPECT_FALSE(fs::exists(h.halvoDir / "Unknown.new"));
}

// A new list that cannot be written in full never replaces the list.
TEST(ListMaintenance, FailedRewriteKeepsTheListAndSaysWhy)
{
    PendingHome h;
    const fs::path lists = h.halvoDir / "lists";
    const fs::path list = lists / "blacklist";
    std::string content;
    for (int i = 0; i < 200; ++i)
        content += "sender" + std::to_string(i) + "@example.org\n";
    halvo_test::WriteFile(list, content);
    const std::string newFile = Quoted(lists / "blacklist.new");

    // Room for a part of the new list only, as on a full disk.
    int status = InChild(
        [&] {
            auto engine = Engine(h);
            const bool result = engine->DoDeleteFromList(File::BlackList, "sender7@example.org");
            const std::string expected = "Can't write file '" + newFile + "': File too large.";
            if (!result || engine->error() != expected) {
                std::cerr << engine->error() << "\n";
                return 1;
            }
            return 0;
        },
        false, {}, 1000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(halvo_test::ReadFile(list), content);
    EXPECT_FALSE(fs::exists(lists / "blacklist.new"));

    // The new file cannot be made at all; and an append that is refused.
    fs::permissions(list, fs::perms::owner_read);
    fs::permissions(lists, fs::perms::owner_read | fs::perms::owner_exec);
    status = InChild(
        [&] {
            auto engine = Engine(h);
            if (!engine->DoDeleteFromList(File::BlackList, "sender7@example.org") ||
                engine->error() != "Can't write file '" + newFile + "': Permission denied.") {
                std::cerr << engine->error() << "\n";
                return 1;
            }
            if (!engine->DoAddToList(File::BlackList, "new@example.org") ||
                engine->error() != "Can't append to file '" + Quoted(list) + "': Permission denied.") {
                std::cerr << engine->error() << "\n";
                return 2;
            }
            return 0;
        },
        true, h.dir.Path());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(halvo_test::ReadFile(list), content);
    EXPECT_EQ(halvo_test::ListDir(lists), (std::vector<std::string>{"blacklist", "bouncelist", "whitelist"}));
}

TEST(ListMaintenance, FailedAppendLeavesNoTornEntry)
{
    PendingHome h;
    const fs::path list = h.halvoDir / "lists" / "whitelist";
    halvo_test::WriteFile(list, "first@example.org\n");
    const int status = InChild(
        [&] {
            auto engine = Engine(h);
            if (!engine->DoAddToList(File::WhiteList, "a-rather-long-entry@example.org") ||
                engine->error() != "Can't append to file '" + Quoted(list) + "': File too large.") {
                std::cerr << engine->error() << "\n";
                return 1;
            }
            return 0;
        },
        false, {}, 24);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(halvo_test::ReadFile(list), "first@example.org\n");
}

// A list whose file says it holds more than a walk could read (as a read
// error would leave it) is not rewritten from the part that was read.
TEST(ListMaintenance, ShortReadNeverBecomesTheNewList)
{
    const fs::path shortFile = "/sys/devices/system/cpu/online";  // sized 4096, holds a few bytes
    std::error_code ec;
    const std::string content = halvo_test::ReadFile(shortFile);
    if (content.empty() || fs::file_size(shortFile, ec) <= content.size() || ec)
        GTEST_SKIP() << "no file here whose size exceeds what can be read";
    PendingHome h;
    const fs::path list = h.halvoDir / "lists" / "blacklist";
    fs::remove(list);
    fs::create_symlink(shortFile, list);
    auto engine = Engine(h);
    EXPECT_TRUE(engine->DoDeleteFromList(File::BlackList, content.substr(0, content.find('\n'))));
    EXPECT_EQ(engine->error(), "Can't read file '" + Quoted(list) + "': Input/output error.");
    EXPECT_TRUE(fs::is_symlink(list));
    EXPECT_FALSE(fs::exists(h.halvoDir / "lists" / "blacklist.new"));
}

}  // namespace
