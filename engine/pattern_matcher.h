#pragma once

#include <cstdint>
#include <string>

struct pcre2_real_code_8;
struct pcre2_real_compile_context_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;

// Work limits of list matching. They count PCRE2's steps, not time, so a line
// and an address get the same verdict on any machine and under any load.
struct MatchLimits {
    std::uint32_t lineWork = 1000000;  // match steps of one line
    std::uint64_t walkWork = 50000000; // match steps of all lines of one walk
    std::uint32_t heapKiB = 32768;     // backtracking memory of one line
};

// Matches list lines against one address for one walk of a list: each line
// whole, case ignored, with the meaning regcomp gives it. The walk's budget
// shrinks by what each line was charged, so the verdict is a property of the
// list and the address alone.
class PatternMatcher {
public:
    enum class Verdict { NoMatch, Match, Invalid, TooCostly, Failed };
    struct Result {
        Verdict verdict = Verdict::NoMatch;
        std::string reason;  // Invalid: regcomp's text; Failed: the reason
    };

    explicit PatternMatcher(const MatchLimits& limits = MatchLimits());
    ~PatternMatcher();
    PatternMatcher(const PatternMatcher&) = delete;
    PatternMatcher& operator=(const PatternMatcher&) = delete;

    Result Evaluate(const std::string& line, const std::string& address);

private:
    bool Prepare();
    Result MatchCompiled(pcre2_real_code_8* code, const std::string& address);

    MatchLimits limits;
    std::uint64_t walkLeft;
    pcre2_real_compile_context_8* compileContext = nullptr;
    pcre2_real_match_context_8* matchContext = nullptr;
    pcre2_real_match_data_8* matchData = nullptr;
};
