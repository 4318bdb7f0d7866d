// Sender matching against the user's lists: one POSIX basic expression per
// line, case ignored, the whole canonical address, and no runaway.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quote.h"
#include "halvo_test_peer.h"
#include "halvo.h"
#include "temp_dir.h"
#include "test_home.h"

namespace fs = std::filesystem;
using halvo_test::WriteFile;

namespace {

TEST(CanonicalAddress, KeepsWhatStandsBetweenTheFirstAngleBrackets)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"Alice Example\" <alice@example.org>", "alice@example.org"},
        {"<alice@example.org>", "alice@example.org"},
        {"alice@example.org", "alice@example.org"},
        {"Alice <Alice@Example.ORG>", "Alice@Example.ORG"},
        {"name < spaced@x.org >", " spaced@x.org "},
        {"a <b <c@x> d>", "b <c@x"},
        {"open <only@x.org", "only@x.org"},
        {"close@x.org> tail", "close@x.org"},
        {"", ""},
    };
    for (const auto& [sender, address] : cases)
        EXPECT_EQ(Halvo::CanonicalizeEmailAddress(sender), address) << sender;
}

class Matching : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = std::make_unique<Halvo>(home.Home().string());
        ASSERT_EQ(engine->error(), "");
    }

    fs::path ListPath(const char* name) const { return home.Home() / ".halvo" / "lists" / name; }

    bool MatchBounce(const std::string& list, const std::string& sender)
    {
        WriteFile(ListPath("bouncelist"), list);
        return engine->Match(Halvo::File::BounceList, sender);
    }

    std::string QuotedBounceList() const { return "'" + QuotePath(ListPath("bouncelist")) + "'"; }

    halvo_test::TestHome home;  // with a USER of its own for the engine
    std::unique_ptr<Halvo> engine;
};

TEST_F(Matching, BasicGrammarWholeAddressCaseIgnored)
{
    struct Case {
        const char* list;
        const char* sender;
        bool hit;
    };
    const std::vector<Case> cases = {
        {"alice@example\\.org\n", "Alice <alice@example.org>", true},
        {"ALICE@EXAMPLE\\.ORG\n", "alice@example.org", true},
        {"alice@example\\.org\n", "<ALICE@Example.Org>", true},
        {"alice@example\\.org\n", "alice@exampleXorg", false},  // "\." is a dot only
        {"alice@example.org\n", "alice@exampleXorg", true},     // "." is any character
        {"a+b@x\\.org\n", "a+b@x.org", true},                   // "+" stands for itself
        {"a+b@x\\.org\n", "aab@x.org", false},
        {"a?b@x\\.org\n", "a?b@x.org", true},
        {"\\(ab\\)*@x\\.org\n", "abab@x.org", true},
        {"(ab)@x\\.org\n", "(ab)@x.org", true},
        {"a|b\n", "a|b", true},
        {"x\\{2\\}@y\n", "xx@y", true},
        {"\\(a\\)\\1@y\n", "aa@y", true},
        {"\\(a\\)\\1@y\n", "ab@y", false},
        {"example\\.org\n", "alice@example.org", false},  // a part is no hit
        {"alice\n", "alice@example.org", false},
        {"^alice@.*$\n", "alice@example.org", true},
        {".*@example\\.org", "bob@example.org", true},  // last line without a line feed
        {" alice@x\\.org\n", "alice@x.org", false},     // blanks belong to the pattern
        {" alice@x\\.org\n", "x < alice@x.org>", true},
        {"alice@x\\.org\r\nbob@x\\.org\r\n", "alice@x.org", false},  // CR ends every pattern
        {"nobody@x\\.org\n\nother@x\\.org\n", "alice@x.org", false},
        {"nobody@x\\.org\n\n", "", true},  // an empty line matches only the empty address
        {"\n", "", true},
        {"", "alice@x.org", false},
        {"[[:upper:]]*@x\\.org\n", "alice@x.org", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchBounce(c.list, c.sender), c.hit) << "list " << c.list << " sender " << c.sender;
        EXPECT_EQ(engine->error(), "") << c.list;
    }
}

TEST_F(Matching, AddressWithNulByteIsMatchedWhole)
{
    const std::string sender("<ab\0cd>", 7);
    EXPECT_FALSE(MatchBounce("ab\n", sender));
    EXPECT_FALSE(MatchBounce("ab.*\n", sender));  // "." never matches a NUL byte
    EXPECT_TRUE(MatchBounce("ab[^x]cd\n", sender));
    EXPECT_EQ(engine->error(), "");
}

TEST_F(Matching, FirstMatchingLineEndsTheWalk)
{
    // The invalid line after the hit is never compiled.
    EXPECT_TRUE(MatchBounce("nobody@x\\.org\nalice@x\\.org\n\\(\n", "alice@x.org"));
    EXPECT_EQ(engine->error(), "");

    EXPECT_FALSE(MatchBounce("nobody@x\\.org\n\\(\nalice@x\\.org\n", "alice@x.org"));
    EXPECT_EQ(engine->error(), "Invalid pattern '\\(' in file " + QuotedBounceList() + ": Unmatched ( or \\(");
}

TEST_F(Matching, InvalidLinesAreReportedWithFileAndLine)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[a-", "Unmatched [, [^, [:, [., or [="},
        {"a\\{1", "Unmatched \\{"},
        {"\\)", "Unmatched ( or \\("},  // the C library names the pair this way
        {"\\(a\\)\\2", "Invalid back reference"},
        {std::string("a\0b", 3), "NUL byte in pattern"},
    };
    for (const auto& [line, reason] : cases) {
        EXPECT_FALSE(MatchBounce(line + "\n", "alice@x.org")) << line;
        EXPECT_EQ(engine->error(), "Invalid pattern '" + line + "' in file " + QuotedBounceList() + ": " + reason);
    }
}

TEST_F(Matching, MissingListSetsErrorAndGivesNoHit)
{
    fs::remove(ListPath("blacklist"));
    EXPECT_FALSE(engine->Match(Halvo::File::BlackList, "alice@x.org"));
    EXPECT_EQ(engine->error(), "Can't open file '\"" + ListPath("blacklist").string() + "\"'");

    // No list: the relative name "Unknown", in the per-user directory where
    // the engine left the process.
    EXPECT_FALSE(engine->Match(Halvo::File::None, "alice@x.org"));
    EXPECT_EQ(engine->error(), "Can't open file '\"Unknown\"'");
    WriteFile(home.Home() / ".halvo" / "Unknown", "alice@x\\.org\n");
    EXPECT_TRUE(engine->Match(Halvo::File::None, "alice@x.org"));
}

// Long senders and costly patterns: the right answer, or the limits' error,
// decided by counted work alone and never a crash.
TEST_F(Matching, LongAddressesKeepTheirAnswer)
{
    const std::string longLocal(26000, 'a');
    EXPECT_TRUE(MatchBounce("\\(a*\\)*b\n", longLocal + "b"));
    EXPECT_FALSE(MatchBounce("\\(a*\\)*\\1b\n", longLocal));  // no "b" at the end: no compiling at all
    EXPECT_TRUE(MatchBounce("nobody\n.*@example\\.org\n", "<" + longLocal + "@example.org>"));
    EXPECT_FALSE(MatchBounce(".*@example\\.com\n", "<" + longLocal + "@example.org>"));
    EXPECT_TRUE(MatchBounce("\\(\\(\\(\\(a*\\)*\\)*\\)*\\)*\n", longLocal));
    EXPECT_TRUE(MatchBounce("a*b\n", std::string(200000, 'a') + "b"));
    EXPECT_EQ(engine->error(), "");
    EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 0);
}

TEST_F(Matching, RunawayPatternsEndInAnError)
{
    struct Case {
        const char* what;
        std::string line;
        std::string sender;
    };
    std::string deepGroups;
    for (int i = 0; i < 100000; ++i)
        deepGroups += "\\(";
    deepGroups += "a";
    for (int i = 0; i < 100000; ++i)
        deepGroups += "\\)";
    const std::vector<Case> cases = {
        {"back-reference, long address", "\\(a*\\)*\\1[xy]b", std::string(26000, 'a') + "b"},
        {"nested stars, long address", "\\(a*\\)*[xy]b", std::string(26000, 'a') + "b"},
        {"two back-references, short address", "\\(a*\\)*\\(a*\\)*\\1\\2[xy]b", std::string(100, 'a') + "b"},
        {"many stars of any character", ".*.*.*.*.*.*[xy]a", std::string(3000, 'a')},
        {"groups nested too deep", deepGroups, "a"},
        {"nested intervals", "\\(\\(\\(a\\)\\{1,255\\}\\)\\{1,255\\}\\)\\{1,255\\}", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same verdict every time: the limits count work, not time.
        for (int run = 0; run < 2; ++run) {
            EXPECT_FALSE(MatchBounce("nobody\n" + c.line + "\nlater\n", c.sender));
            EXPECT_EQ(engine->error(), "Pattern '" + c.line + "' in file " + QuotedBounceList() +
                                           " exceeds the matching limits.");
            EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 1);
        }
    }
}

// Thousands of lines with intervals in one walk: each fits the limits, and so
// does their sum.
TEST_F(Matching, ManyIsolatedLinesInOneWalk)
{
    std::string list;
    for (int i = 0; i < 5000; ++i)
        list += "x\\{1,3\\}" + std::to_string(i) + "@nowhere\\.example\n";
    list += "good\\{1\\}@x\\.org\n";
    EXPECT_TRUE(MatchBounce(list, "Good <good@x.org>"));
    EXPECT_EQ(engine->error(), "");
    EXPECT_FALSE(MatchBounce(list, "Other <other@x.org>"));
    EXPECT_EQ(engine->error(), "");
    EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 0);
}

// A list that cannot be read for a reason of its own stays unreadable; the
// mail host's shortages pass.
TEST_F(Matching, ListFailuresAreLastingOrPassing)
{
    EXPECT_FALSE(MatchBounce("\\(\n", "a"));
    EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 1);

    fs::remove(ListPath("bouncelist"));
    fs::create_directory(ListPath("bouncelist"));
    EXPECT_FALSE(engine->Match(Halvo::File::BounceList, "a"));
    EXPECT_EQ(engine->error(), "Can't open file " + QuotedBounceList());
    EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 1);
    fs::remove(ListPath("bouncelist"));

    fs::create_symlink("bouncelist", ListPath("bouncelist"));
    EXPECT_FALSE(engine->Match(Halvo::File::BounceList, "a"));
    EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 1);
    fs::remove(ListPath("bouncelist"));

    // No descriptor left: the open fails with EMFILE.
    WriteFile(ListPath("bouncelist"), "a\n");
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<UniqueFd> held;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        held.emplace_back(fd);
    const bool hit = engine->Match(Halvo::File::BounceList, "a");
    held.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(hit);
    EXPECT_EQ(engine->error(), "Can't open file " + QuotedBounceList());
    EXPECT_EQ(HalvoTestPeer::ListFailureOf(*engine), 2);
}

}  // namespace
