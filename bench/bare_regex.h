#pragma once

#include <regex.h>

#include <string>
#include <vector>

// The baseline: what matching a list costs with nothing around the C library's
// calls. Same flags and the same whole-address test as the engine's matching.
inline bool BareRegexLoop(const std::vector<std::string>& patterns, const std::string& address)
{
    for (const std::string& pattern : patterns) {
        regex_t re;
        if (::regcomp(&re, pattern.c_str(), REG_ICASE) != 0)
            continue;
        regmatch_t whole;
        const bool hit = ::regexec(&re, address.c_str(), 1, &whole, 0) == 0 && whole.rm_so == 0
            && static_cast<std::size_t>(whole.rm_eo) == address.size();
        ::regfree(&re);
        if (hit)
            return true;
    }
    return false;
}
