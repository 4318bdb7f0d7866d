/*
 * Helpers that edit strings in place or cut them into pieces: replace rewrites the first match
 * found by find, replace_all loops on replace until it reports no match, and split scans forward
 * with find, cutting a piece at each match.
 */
#include "text_util.h"

bool replace(std::string& text, const std::string& search, const std::string& replacement)
{
    const std::string::size_type position = text.find(search);
    if (position == std::string::npos)
        return false;
    text.replace(position, search.length(), replacement);
    return true;
}

bool replace_all(std::string& text, const std::string& search, const std::string& replacement)
{
    bool replaced = false;
    while (replace(text, search, replacement))
        replaced = true;
    return replaced;
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    const std::string::size_type length = text.length();
    // An empty text yields no pieces; "a,,b" split on "," yields "a", "", "b".
    while (length != 0 && start < length) {
        const std::string::size_type position = text.find(delimiter, start);
        if (position != std::string::npos) {
            pieces.push_back(text.substr(start, position - start));
            start = position + 1;
        } else {
            pieces.push_back(text.substr(start));
            start = length;
        }
    }
    return pieces;
}
