// The web interface's text helpers, the menu template, the trace log and the
// file page, called directly.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "menu.h"
#include "pages.h"
#include "quote.h"
#include "temp_dir.h"
#include "text_util.h"
#include "trace_log.h"
#include "web_expected.h"

namespace fs = std::filesystem;
using halvo_test::ReadFile;
using halvo_test::TempDir;
using halvo_test::WriteFile;

namespace {

// One row of a replace table: the text before the call, the search and replacement strings, the
// text expected afterwards, and the return value expected, true when a match was replaced.
struct ReplaceCase {
    std::string text, search, replacement;
    std::string expected;
    bool found;
};

// An empty search matches at position 0, so the replacement goes in front of the text; an empty
// text never matches, and an empty replacement deletes the match.
TEST(WebText, ReplaceChangesOnlyTheFirstOccurrence)
{
    const std::vector<ReplaceCase> cases = {
        {"a$Xb$X", "$X", "yy", "ayyb$X", true},
        {"abc", "z", "y", "abc", false},
        {"abc", "", "y", "yabc", true},
        {"", "a", "y", "", false},
        {"abc", "bc", "", "a", true},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(replace(text, c.search, c.replacement), c.found) << c.text << " / " << c.search;
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
    }
}

TEST(WebText, ReplaceAllSearchesAgainFromTheStart)
{
    // In "aabb" the first pass turns "ab" into "a", giving "aab", which holds "ab" again and
    // becomes "aa"; the call returns true once any replacement was made.
    const std::vector<ReplaceCase> cases = {
        {"a$Xb$X$X", "$X", "y", "aybyy", true},
        {"abc", "z", "q", "abc", false},
        // Each pass starts over, so an occurrence formed by a replacement and
        // the text before it is replaced as well.
        {"aabb", "ab", "a", "aa", true},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(replace_all(text, c.search, c.replacement), c.found) << c.text;
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// Splitting "a--b" at "--" gives "a" and "-b", because the next piece begins one past the match's
// first character. An empty text gives no pieces, a trailing delimiter leaves no empty last piece,
// and an empty delimiter gives one empty piece per character.
TEST(WebText, SplitRestartsOnePastTheDelimitersFirstCharacter)
{
    struct Case {
        std::string text, delimiter;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a,b,", ",", {"a", "b"}},
        {",a", ",", {"", "a"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a--b", "--", {"a", "-b"}},
        {"abc", "", {"", "", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.text, c.delimiter), c.pieces) << "'" << c.text << "' at '" << c.delimiter << "'";
}

TEST(WebMenu, TemplateIsExactlyTheMenuPage)
{
    // Passing the placeholder names as the values makes the expected page carry them literally, as
    // the unfilled template does.
    EXPECT_EQ(MenuTemplate, web_expected::ExpectedMenu("$HOME_DIR", "$HTML_PREFIX"));
    EXPECT_EQ(MenuTemplate.find('\t'), std::string::npos);
}

// Runs a page function in a fresh working directory with standard output
// captured; the trace log lands in that directory.
class WebPageFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory changes before any page runs, since the trace log is written to the
        // working directory.
        previousDir = fs::current_path();
        fs::current_path(dir.Path());
        previousBuffer = std::cout.rdbuf(captured.rdbuf());
    }
    void TearDown() override
    {
        // Standard output must get its own buffer back before captured is destroyed with the
        // fixture, or cout would keep writing into freed memory.
        std::cout.rdbuf(previousBuffer);
        fs::current_path(previousDir);
    }
    std::string TakeOutput()
    {
        std::string out = captured.str();
        captured.str("");
        return out;
    }
    std::string Trace() { return ReadFile(dir.Path() / "halvo.log"); }

    TempDir dir;
    fs::path previousDir;
    std::ostringstream captured;
    std::streambuf* previousBuffer = nullptr;
};

TEST_F(WebPageFixture, DoLogAppendsTextsUnchanged)
{
    ASSERT_FALSE(fs::exists(dir.Path() / "halvo.log"));
    DoLog("first");
    DoLog(" same line\n");
    DoLog("second\n");
    // DoLog adds no newline or prefix, so texts without a newline run together on one line.
    EXPECT_EQ(Trace(), "first same line\nsecond\n");
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(WebPageFixture, DoLogIgnoresAnUnwritableTrace)
{
    // A directory named like the log makes opening the log for writing fail.
    fs::create_directory(dir.Path() / "halvo.log");
    DoLog("lost\n");
    EXPECT_EQ(TakeOutput(), "") << "the lost line reached the page";
    EXPECT_EQ(halvo_test::ListDir(dir.Path() / "halvo.log"), std::vector<std::string>{});
    DoPendingCommand();
    EXPECT_EQ(TakeOutput(), web_expected::TablePage("ORVEK Pending"));
}

TEST_F(WebPageFixture, DoListFileShowsEveryLineEscaped)
{
    struct Case {
        const char* what;
        std::string content;
        std::string shown;
    };
    // The characters &, <, > and double quotes are escaped and single quotes are not. Existing
    // entities are escaped again.
    const std::vector<Case> cases = {
        {"record", "From: Ann <ann@example.org>\nSubject: fish & chips\n",
         "From: Ann &lt;ann@example.org&gt;\nSubject: fish &amp; chips\n"},
        {"quotes", "say \"hi\" 'there' &amp;\n", "say &quot;hi&quot; 'there' &amp;amp;\n"},
        {"last line without newline", "one\ntwo", "one\ntwo\n"},
        {"carriage return stays", "crlf\r\nnext\n", "crlf\r\nnext\n"},
        {"empty lines", "\n\nx\n", "\n\nx\n"},
        {"empty file", "", ""},
        {"bytes outside ASCII", "caf\xc3\xa9 <\xff>\n", "caf\xc3\xa9 &lt;\xff&gt;\n"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.Path() / "shown.log";
        WriteFile(file, c.content);
        // The log is removed on each pass so that Trace shows only this pass's line.
        fs::remove(dir.Path() / "halvo.log");
        DoListFile(file);
        const std::string quoted = QuotePath(file);
        EXPECT_EQ(TakeOutput(), web_expected::FilePage(quoted, c.shown)) << c.what;
        EXPECT_EQ(Trace(), "DoListWhiteList: " + quoted + "\n") << c.what;
    }
}

TEST_F(WebPageFixture, DoListFileOfAnUnreadableFileShowsAnEmptyBlock)
{
    const fs::path odd = dir.Path() / "we\"ird\\name.log";
    // QuotePath wraps the path in double quotes and puts a backslash before each double quote and
    // backslash in it.
    const std::string quoted = "\"" + dir.String() + "/we\\\"ird\\\\name.log\"";
    const std::string traceLine = "DoListWhiteList: " + quoted + "\n";
    // The file doesn't exist yet. The page still gets its heading and an empty pre block, and the
    // trace line is still written.
    DoListFile(odd);
    EXPECT_EQ(TakeOutput(), web_expected::FilePage(quoted, ""));
    EXPECT_EQ(Trace(), traceLine);

    if (::geteuid() != 0) {  // root reads whatever the mode says
        WriteFile(odd, "secret\n");
        // Mode 0 makes the existing file unreadable for a process that isn't root, which is a
        // second way for the open to fail.
        ASSERT_EQ(::chmod(odd.c_str(), 0), 0);
        DoListFile(odd);
        EXPECT_EQ(TakeOutput(), web_expected::FilePage(quoted, ""));
        // The log isn't removed between the two calls, so it holds the line twice.
        EXPECT_EQ(Trace(), traceLine + traceLine);
    }
}

}  // namespace
