/*
 * Decides whether a sender matches any line of a list: the address is taken from inside angle
 * brackets, then each line is evaluated against it until the first match or the first line that
 * cannot be judged, whose reason goes to errorText and whose kind goes to listFailure.
 */
#include "halvo.h"

#include "pattern_matcher.h"
#include "quote.h"

std::string Halvo::CanonicalizeEmailAddress(const std::string& sender)
{
    std::string address = sender;
    const std::size_t open = address.find('<');
    if (open != std::string::npos)
        address.erase(0, open + 1);
    const std::size_t close = address.find('>');
    if (close != std::string::npos)
        address.erase(close);
    return address;
}

bool Halvo::Match(const File& list, const std::string& sender)
{
    return MatchAddress(list, CanonicalizeEmailAddress(sender));
}

bool Halvo::MatchAddress(const File& list, const std::string& address)
{
    bool hit = false;
    // One matcher for the whole walk, so its step budget covers all lines together.
    PatternMatcher matcher;

    ForEachEntryInList(list, [&](const std::string& line) {
        const PatternMatcher::Result result = matcher.Evaluate(line, address);
        auto where = [&] { return "'" + line + "' in file '" + QuotePath(GetPathFromFile(list)) + "'"; };
        switch (result.verdict) {
        case PatternMatcher::Verdict::Match:
            hit = true;
            return true;
        case PatternMatcher::Verdict::NoMatch:
            return false;
        // Returning true stops the walk with hit still false.
        case PatternMatcher::Verdict::Invalid:
            errorText = "Invalid pattern " + where() + ": " + result.reason;
            listFailure = ListFailure::Lasting;
            return true;
        case PatternMatcher::Verdict::TooCostly:
            errorText = "Pattern " + where() + " exceeds the matching limits.";
            listFailure = ListFailure::Lasting;
            return true;
        case PatternMatcher::Verdict::Failed:
            errorText = "Can't match pattern " + where() + ": " + result.reason;
            listFailure = ListFailure::Passing;
            return true;
        }
        return true;
    });
    return hit;
}
