// The list line translator and matcher against the C library's regcomp and
// regexec (C locale, case ignored, whole address): the same verdict, the same
// refusals, for hand-picked forms and for seeded generated lines.

#include <gtest/gtest.h>
#include <regex.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bre_translator.h"
#include "pattern_matcher.h"

namespace {

// One outcome of a list line against an address. Equality looks at validity and hit only, so two
// refusals with different codes still compare equal; the code is checked separately in Compare.
struct Verdict {
    bool valid = false;
    bool hit = false;
    int code = 0;
    bool operator==(const Verdict& other) const { return valid == other.valid && hit == other.hit; }
};

// Reference verdict from the C library, compiled with REG_ICASE. The hit counts only when the
// leftmost match spans the whole address: "a" against "aa" matches 0..1, not 0..2, so there is no
// hit.
Verdict Reference(const std::string& line, const std::string& address)
{
    Verdict verdict;
    regex_t compiled;
    verdict.code = ::regcomp(&compiled, line.c_str(), REG_ICASE);
    // A refusal returns with valid and hit both false; nothing was compiled, so there is nothing
    // to free.
    if (verdict.code != 0)
        return verdict;
    verdict.valid = true;
    regmatch_t found[1];
    // With REG_STARTEND, found[0] on input bounds the search to the whole std::string, so a NUL
    // byte inside the address stays part of it instead of ending it.
    found[0].rm_so = 0;
    found[0].rm_eo = static_cast<regoff_t>(address.size());
    if (::regexec(&compiled, address.c_str(), 1, found, REG_STARTEND) == 0)
        verdict.hit = found[0].rm_so == 0 && static_cast<std::size_t>(found[0].rm_eo) == address.size();
    ::regfree(&compiled);
    return verdict;
}

// Puts the matcher's result in the same shape as Reference. Any verdict other than Match or
// NoMatch counts as invalid, TooCostly included. The code stays zero here, because the
// translator's own code is compared in Compare instead.
Verdict Ours(PatternMatcher& matcher, const std::string& line, const std::string& address)
{
    const PatternMatcher::Result result = matcher.Evaluate(line, address);
    Verdict verdict;
    verdict.valid = result.verdict == PatternMatcher::Verdict::Match || result.verdict == PatternMatcher::Verdict::NoMatch;
    verdict.hit = result.verdict == PatternMatcher::Verdict::Match;
    return verdict;
}

// Printable ASCII passes through and every other byte becomes "\x" with unpadded lowercase hex, so
// a NUL shows as "\x0" and 0xe9 as "\xe9". This keeps each report on one readable line.
std::string Visible(const std::string& text)
{
    std::ostringstream out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f)
            out << c;
        else
            out << "\\x" << std::hex << static_cast<int>(c) << std::dec;
    }
    return out.str();
}

// Runs every line against every address; returns the disagreements, and
// counts the hits and refusals seen so that a table that exercises nothing shows.
struct Tally {
    std::vector<std::string> mismatches;
    int hits = 0;
    int refusals = 0;
    int cases = 0;
};

// Each line is translated once for its refusal code and text. Each address then gets the reference
// verdict and the matcher's verdict, and one matcher serves every pair of this call.
void Compare(const std::vector<std::string>& lines, const std::vector<std::string>& addresses, Tally& tally)
{
    PatternMatcher matcher;
    for (const std::string& line : lines) {
        const BreTranslation translation = TranslateBre(line);
        for (const std::string& address : addresses) {
            const Verdict expected = Reference(line, address);
            const Verdict got = Ours(matcher, line, address);
            ++tally.cases;
            // Hits and refusals are counted from the reference, not from the matcher, so they show
            // what the table exercises whatever the matcher says.
            tally.hits += expected.hit;
            tally.refusals += !expected.valid;
            // The translator's own refusal code is what regcomp says (an
            // unmatched "\)" is reported as an unmatched "\(" by regcomp).
            const bool codeDiffers = !expected.valid && translation.kind == BreTranslation::Kind::Invalid &&
                                     translation.code != expected.code;
            // A pair is recorded when validity or hit differ, or when regcomp refuses, the
            // translator also refuses, and their codes differ.
            if (!(expected == got) || codeDiffers) {
                std::ostringstream what;
                what << "line '" << Visible(line) << "' address '" << Visible(address) << "': regcomp "
                     << (expected.valid ? (expected.hit ? "hit" : "no hit") : "refuses") << " (" << expected.code
                     << "), ours " << (got.valid ? (got.hit ? "hit" : "no hit") : "refuses") << " ("
                     << translation.code << ") as '" << Visible(translation.text) << "'";
                tally.mismatches.push_back(what.str());
            }
        }
    }
}

// At most 40 mismatches are reported, each as its own failure. The final check still fails on any
// count and names the total number of cases.
void ExpectNoMismatch(const Tally& tally)
{
    for (std::size_t i = 0; i < tally.mismatches.size() && i < 40; ++i)
        ADD_FAILURE() << tally.mismatches[i];
    EXPECT_EQ(tally.mismatches.size(), 0u) << "of " << tally.cases << " cases";
}

// Every line runs against every address. The two EXPECT_GT checks at the end make sure the table
// both hits and refuses at least once.
TEST(PatternMatcher, HandPickedFormsAgreeWithRegcomp)
{
    const std::vector<std::string> lines = {
        // plain text and the fast path
        "", "abc", "ABC", "a\\.b", "a.b", "a+b", "a?b", "a|b", "(a)", "{a}", "a\\", "\xe9", "a\xe9\\.b",
        // groups, intervals, back references
        "\\(a\\)", "\\(\\)", "\\(a\\)*", "\\(ab\\)\\{2\\}", "a\\{2,3\\}", "a\\{,2\\}", "a\\{1,\\}", "a\\{0\\}b",
        "\\(a\\)\\{0\\}\\1", "a\\{0,0\\}", "\\(a\\)\\1", "\\(a*\\)\\1", "\\(a\\|b\\)\\1", "\\(a\\)\\(b\\)\\2\\1",
        "\\(\\(a\\)b\\)\\2", "\\(a*\\)*\\1", "\\(a\\)\\|\\1", "\\(a\\1\\)", "\\1", "a\\{1", "a\\{1,2", "a\\{2,1\\}",
        "a\\{x\\}", "a\\{\\}", "a\\{32767\\}", "a\\{32768\\}", "a\\{1\\,2\\}", "\\{1\\}", "a\\{1\\}\\{2\\}",
        // anchors and stars in their places
        "^a", "a^", "a^b", "\\(^a\\)", "a\\|^b", "^*a", "a$", "a$b", "\\(a$\\)", "a$\\|b", "$", "^", "^$", "*a",
        "a**", "\\(*a\\)", "a\\|*b", "a*\\+", "a\\+*", "a\\+\\?", "^\\{1\\}", "\\b*", "\\<\\+",
        // GNU operators and escaped plain characters
        "a\\+", "\\+a", "a\\?", "\\?", "a\\|b", "\\|", "a\\|", "\\|a", "\\w*", "\\W", "\\s", "\\S\\+", "\\ba",
        "a\\b", "\\Ba", "\\<a", "a\\>", "\\`a", "a\\'", "\\a", "\\A", "\\d", "\\n", "\\x41", "\\e", "\\}", "\\{",
        "\\.", "\\*", "\\[", "\\]", "\\^", "\\$", "\\\\", "\\/", "\\-", "\\,", "\\)", "\\(",
        // brackets
        "[abc]", "[^abc]", "[]a]", "[^]a]", "[a-c]", "[A-c]", "[a-C]", "[Z-a]", "[0-a]", "[_-a]", "[A-_]", "[a-]",
        "[-a]", "[a-c-e]", "[--z]", "[a--]", "[!--]", "[[:alpha:]]", "[[:upper:]]", "[[:lower:]]", "[[:UPPER:]]",
        "[[:word:]]", "[[:ascii:]]", "[[:punct:][:space:]]", "[[=a=]]", "[[=A=]b]", "[[=ab=]]", "[[.-.]]",
        "[[.-.]a]", "[[.a.]-c]", "[a-[.c.]]", "[[..]]", "[[.ab.]]", "[[:alpha:]-z]", "[[:alpha:]-]", "[a-[:alpha:]]",
        "[\\]", "[\\a]", "[a", "[", "[^", "[[", "[[:alpha:", "[\xe0-\xef]", "[a-\xe9]", "[\xe9]", "[^\xe9]",
        "[.]", "[*]", "[[]", "[a^]", "[[:alpha:]\\]*", "[^[:alnum:]_]",
        // long forms of the kind real lists hold
        "[a-z0-9._%+-]\\{1,64\\}@example1\\.com", ".*@example\\.org", "[a-z]*\\.news@lists\\.example\\.com",
    };
    // NUL, newline, tab and the byte 0xe9 are among the addresses, so the bounded search and
    // byte-wise case folding are both exercised.
    const std::vector<std::string> addresses = {
        "", "a", "A", "b", "aa", "aA", "ab", "AB", "ba", "abc", "ABC", "a.b", "aXb", "a+b", "aab", "a?b", "a|b",
        "(a)", "{a}", "abab", "aaa", "*a", "a*", "^a", "a^b", "a$b", "a$", "+a", "?", "|", "_", "-", " ", "\t", "\n",
        std::string("\0", 1), std::string("a\0", 2), "\xe9", "a\xe9.b", "d", "n", "x41", "}", "{", ".", "*", "[",
        "]", "^", "$", "\\", "/", ",", ")", "(", "z", "Z", "0", "!", "'", "`", "1", "alice@example1.com",
        "Alice@EXAMPLE1.COM", "alice@example.org", "bob.news@lists.example.com", "a a",
    };
    Tally tally;
    Compare(lines, addresses, tally);
    ExpectNoMismatch(tally);
    EXPECT_GT(tally.hits, 0);
    EXPECT_GT(tally.refusals, 0);
}

// Lines of a few tokens each from a vocabulary that covers every form, with
// short addresses over a small alphabet, so that hits are frequent.
TEST(PatternMatcher, GeneratedLinesAgreeWithRegcomp)
{
    // Repeated entries weight the draw: "a" and "." appear twice, and "BRACKET" three times.
    // "BRACKET" is a marker that is replaced by a generated bracket expression and never put into
    // a line as is.
    const std::vector<std::string> tokens = {
        "a", "a", "b", "A", "B", "x", "0", "1", "_", "@", "-", ".", ".", "*", "*", "^", "$", "\\(", "\\(", "\\)",
        "\\)", "\\{", "\\}", "\\|", "\\+", "\\?", "\\1", "\\2", "\\w", "\\W", "\\s", "\\S", "\\b", "\\B", "\\<",
        "\\>", "\\`", "\\'", "\\.", "\\*", "\\a", "\\A", "\\d", "\\n", "\\\\", "\\,", "\\{1\\}", "\\{0\\}",
        "\\{1,2\\}", "\\{,2\\}", "\\{2,\\}", "\\{0,1\\}", "{", "}", "+", "?", "|", "(", ")", ",", "2", " ", "\xe9",
        "\n", "\\", "BRACKET", "BRACKET", "BRACKET",
    };
    const std::vector<std::string> bracketItems = {
        "a", "A", "b", "z", "Z", "-", "]", "^", "[", ".", "_", " ", "\\", "\xe9", "a-c", "C-a", "0-9", "_-a",
        "A-_", "!--", "\xe0-\xef", "[:alpha:]", "[:upper:]", "[:lower:]", "[:space:]", "[:punct:]", "[:foo:]",
        "[=a=]", "[=B=]", "[.-.]", "[.a.]", "[..]", "[=ab=]", "[.a.]-c",
    };
    // NUL bytes and a high byte are part of the alphabet, so generated addresses can contain both.
    const std::string alphabet = std::string("aaAAbBb_-. *@+\n\xe9", 17) + std::string(1, '\0');

    // The fixed seed gives the same lines and addresses on every run, so any mismatch it finds
    // repeats.
    std::mt19937 random(20240611);
    auto pick = [&](std::size_t size) { return static_cast<std::size_t>(random() % size); };
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i) {
        std::string line;
        // pick(6) yields 0 to 5, so each line has 1 to 6 tokens.
        const std::size_t count = 1 + pick(6);
        for (std::size_t t = 0; t < count; ++t) {
            const std::string& token = tokens[pick(tokens.size())];
            if (token != "BRACKET") {
                line += token;
                continue;
            }
            // One bracket in three is negated and holds 1 to 3 items. The closing "]" is left off
            // in one case in eight, so unterminated brackets are refused by both sides.
            line += pick(3) == 0 ? "[^" : "[";
            const std::size_t items = 1 + pick(3);
            for (std::size_t k = 0; k < items; ++k)
                line += bracketItems[pick(bracketItems.size())];
            if (pick(8) != 0)
                line += "]";
        }
        lines.push_back(line);
    }

    Tally tally;
    PatternMatcher matcher;
    for (const std::string& line : lines) {
        // Each line gets the empty address plus seven more of length 1 to 5. Even k draws from the
        // alphabet, odd k from the line's bytes without backslashes, or from the alphabet when
        // those bytes are empty.
        std::vector<std::string> addresses = {""};
        // Half the addresses are made of the line's own bytes, which hit more often.
        std::string own;
        for (char c : line)
            if (c != '\\')
                own += c;
        for (int k = 0; k < 7; ++k) {
            const std::string& source = k % 2 == 0 || own.empty() ? alphabet : own;
            std::string address;
            const std::size_t length = 1 + pick(5);
            for (std::size_t c = 0; c < length; ++c)
                address += source[pick(source.size())];
            addresses.push_back(address);
        }
        Compare({line}, addresses, tally);
        // Generation stops once more than 40 mismatches are held, since only 40 of them are ever
        // reported.
        if (tally.mismatches.size() > 40)
            break;
    }
    ExpectNoMismatch(tally);
    // At least 1% hits and 2% refusals, so a generator drift that makes the cases trivial fails
    // the test.
    EXPECT_GT(tally.hits, tally.cases / 100);
    EXPECT_GT(tally.refusals, tally.cases / 50);
}

TEST(BreTranslator, OnlyLinesWithoutSpecialCharactersSkipCompiling)
{
    // In the basic grammar "+?|(){}" are plain characters, "\." reduces to a dot, and a blank or
    // CR stays in the text. The second loop shows that any special character, any anchor, bracket
    // or GNU escape, and a trailing backslash all rule out the literal form.
    const std::vector<std::pair<std::string, const char*>> literal = {
        {"alice@example\\.org", "alice@example.org"},
        {"a+b?c|d(e){f}", "a+b?c|d(e){f}"},
        {"", ""},
        {" x\r", " x\r"},
    };
    for (const auto& [line, text] : literal) {
        const BreTranslation t = TranslateBre(line);
        EXPECT_EQ(t.kind, BreTranslation::Kind::Literal) << line;
        EXPECT_EQ(t.text, text) << line;
    }
    for (const std::string line : {"a.b", "a*", "^a", "a$", "[a]", "a\\+", "\\a", "a\\"})
        EXPECT_NE(TranslateBre(line).kind, BreTranslation::Kind::Literal) << line;
}

// Group nesting and repeated repetitions that cannot be compiled within the
// limits are stopped before regcomp or PCRE2 is asked.
TEST(BreTranslator, HostileLinesAreTooComplex)
{
    // Three hundred nested groups. The second line drops the last "\)", and it must still be
    // TooComplex rather than Invalid. The two lines with intervals repeat up to 255 times at each
    // of three levels.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "\\(";
    deep += "a";
    for (int i = 0; i < 300; ++i)
        deep += "\\)";
    const std::vector<std::string> lines = {
        deep,
        deep.substr(0, deep.size() - 2),  // unbalanced as well: still no regcomp
        "\\(\\(\\(a\\)\\{1,255\\}\\)\\{1,255\\}\\)\\{1,255\\}",
        "\\(\\(\\(a\\)\\{1,255\\}\\)\\{1,255\\}\\)\\{1,255\\}\\(",
    };
    for (const std::string& line : lines)
        EXPECT_EQ(TranslateBre(line).kind, BreTranslation::Kind::TooComplex) << line.substr(0, 40);
}

// Work is counted, not timed: one costly line stops at its own limit, and a
// walk of lines that each fit stops where their sum reaches the walk's limit,
// at the same line every time.
TEST(PatternMatcher, LimitsCountWorkPerLineAndPerWalk)
{
    // Two starred groups over 40 "a"s followed by "b" exceed one line's limit on a fresh matcher.
    // The next call on the same matcher still answers, with "a*b*" matching the whole address.
    const std::string costly = "\\(a*\\)*\\(a*\\)*[xy]b";
    const std::string address = std::string(40, 'a') + "b";
    PatternMatcher fresh;
    EXPECT_EQ(fresh.Evaluate(costly, address).verdict, PatternMatcher::Verdict::TooCostly);
    EXPECT_EQ(fresh.Evaluate("a*b*", address).verdict, PatternMatcher::Verdict::Match);

    const std::string modest = "\\(a*\\)*[xy]b";
    const std::string shortAddress = std::string(8, 'a') + "b";
    // With walkWork lowered to 20000, each evaluation of the modest line fits alone and gives
    // NoMatch, because no x or y precedes the b. Their sum must trip TooCostly within 1000 lines,
    // and not on the first line.
    MatchLimits small;
    small.walkWork = 20000;
    for (int run = 0; run < 3; ++run) {
        PatternMatcher matcher(small);
        int stoppedAt = -1;
        for (int line = 0; line < 1000 && stoppedAt < 0; ++line) {
            const PatternMatcher::Verdict verdict = matcher.Evaluate(modest, shortAddress).verdict;
            if (verdict == PatternMatcher::Verdict::TooCostly)
                stoppedAt = line;
            else
                ASSERT_EQ(verdict, PatternMatcher::Verdict::NoMatch);
        }
        // first keeps the stopping line of run 0 across iterations. Each later run starts a new
        // matcher and must stop at that same line, which holds only if work is counted rather than
        // timed.
        static int first = -1;
        ASSERT_GT(stoppedAt, 0);
        if (run == 0)
            first = stoppedAt;
        EXPECT_EQ(stoppedAt, first);
    }
}

}  // namespace
