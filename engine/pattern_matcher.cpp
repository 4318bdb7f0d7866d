#include "pattern_matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ascii_case.h"
#include "bre_translator.h"

namespace {

// A line first runs with a small step limit and again with four times as
// many until it ends or reaches its own limit; it is charged the limit it
// ended under. Most lines end in the first round, and what a line is charged
// is at most four times what it did.
constexpr std::uint32_t FirstRound = 256;

// Parentheses the translation may nest: the groups of the line plus one
// wrapper per repetition.
constexpr std::uint32_t ParensNestLimit = 1000;

// True when the address starts with `prefix` and ends with `suffix`, apart
// and both upper-cased.
bool Affixed(const std::string& address, const std::string& prefix, const std::string& suffix)
{
    if (address.size() < prefix.size() + suffix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiUpper(static_cast<unsigned char>(address[i])) != static_cast<unsigned char>(prefix[i]))
            return false;
    }
    const std::size_t tail = address.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (AsciiUpper(static_cast<unsigned char>(address[tail + i])) != static_cast<unsigned char>(suffix[i]))
            return false;
    }
    return true;
}

// regcomp's own words for a line it refuses; it is asked only here.
PatternMatcher::Result Refusal(const std::string& line, int translatorCode)
{
    PatternMatcher::Result result;
    result.verdict = PatternMatcher::Verdict::Invalid;
    regex_t compiled;
    int status = ::regcomp(&compiled, line.c_str(), REG_ICASE);
    if (status == 0) {
        // Cannot happen while the translator reads as regcomp does; its own
        // code still names the fault.
        ::regfree(&compiled);
        status = translatorCode;
    }
    if (status == REG_ESPACE) {
        result.verdict = PatternMatcher::Verdict::TooCostly;
        return result;
    }
    char text[256];
    ::regerror(status, &compiled, text, sizeof text);
    result.reason = text;
    return result;
}

std::string Pcre2Text(int code)
{
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text) < 0)
        return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

PatternMatcher::Result FailedResult(const std::string& reason)
{
    PatternMatcher::Result result;
    result.verdict = PatternMatcher::Verdict::Failed;
    result.reason = reason;
    return result;
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

}  // namespace

PatternMatcher::PatternMatcher(const MatchLimits& limits) : limits(limits), walkLeft(limits.walkWork) {}

PatternMatcher::~PatternMatcher()
{
    pcre2_match_data_free(matchData);
    pcre2_match_context_free(matchContext);
    pcre2_compile_context_free(compileContext);
}

// Contexts are made at the first line that needs PCRE2: a list of plain
// addresses never does.
bool PatternMatcher::Prepare()
{
    if (matchData != nullptr)
        return true;
    if (compileContext == nullptr)
        compileContext = pcre2_compile_context_create(nullptr);
    if (matchContext == nullptr)
        matchContext = pcre2_match_context_create(nullptr);
    if (compileContext == nullptr || matchContext == nullptr)
        return false;
    pcre2_set_parens_nest_limit(compileContext, ParensNestLimit);
    pcre2_set_heap_limit(matchContext, limits.heapKiB);
    matchData = pcre2_match_data_create(1, nullptr);
    return matchData != nullptr;
}

PatternMatcher::Result PatternMatcher::Evaluate(const std::string& line, const std::string& address)
{
    Result result;
    if (line.find('\0') != std::string::npos) {
        result.verdict = Verdict::Invalid;
        result.reason = "NUL byte in pattern";
        return result;
    }
    const BreTranslation translation = TranslateBre(line);
    switch (translation.kind) {
    case BreTranslation::Kind::Literal:
        result.verdict = SameIgnoringAsciiCase(translation.text, address) ? Verdict::Match : Verdict::NoMatch;
        return result;
    case BreTranslation::Kind::Invalid:
        return Refusal(line, translation.code);
    case BreTranslation::Kind::TooComplex:
        result.verdict = Verdict::TooCostly;
        return result;
    case BreTranslation::Kind::Pattern:
        break;
    }

    if (!Affixed(address, translation.prefix, translation.suffix))
        return result;
    if (!Prepare())
        return FailedResult(std::strerror(ENOMEM));
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::unique_ptr<pcre2_code, CodeFree> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translation.text.data()), translation.text.size(),
                      PCRE2_ANCHORED | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP |
                          PCRE2_NEVER_BACKSLASH_C,
                      &error, &offset, compileContext));
    if (!code) {
        if (error == PCRE2_ERROR_HEAP_FAILED)
            return FailedResult(std::strerror(ENOMEM));
        // The translation is valid PCRE2 by construction: what is left is its
        // size or nesting.
        result.verdict = Verdict::TooCostly;
        return result;
    }
    return MatchCompiled(code.get(), address);
}

PatternMatcher::Result PatternMatcher::MatchCompiled(pcre2_code* code, const std::string& address)
{
    Result result;
    std::uint32_t round = FirstRound;
    for (;;) {
        const std::uint32_t cap = std::min(limits.lineWork, round);
        const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, walkLeft));
        pcre2_set_match_limit(matchContext, limit);
        pcre2_set_depth_limit(matchContext, limit);
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(address.data()), address.size(), 0, 0,
                                   matchData, matchContext);
        if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
            walkLeft -= limit;
            result.verdict = rc >= 0 ? Verdict::Match : Verdict::NoMatch;
            return result;
        }
        if (rc == PCRE2_ERROR_NOMEMORY)
            return FailedResult(std::strerror(ENOMEM));
        const bool stepsOut = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT;
        if (stepsOut && limit < limits.lineWork && limit < walkLeft) {
            round = cap > limits.lineWork / 4 ? limits.lineWork : cap * 4;
            continue;
        }
        if (stepsOut || rc == PCRE2_ERROR_HEAPLIMIT) {
            walkLeft -= limit;
            result.verdict = Verdict::TooCostly;
            return result;
        }
        return FailedResult(Pcre2Text(rc));
    }
}
