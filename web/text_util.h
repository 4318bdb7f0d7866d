#pragma once

#include <string>
#include <vector>

// Replaces the first occurrence of search in text; true when there was one.
// An empty search is found at the start.
bool replace(std::string& text, const std::string& search, const std::string& replacement);

// Repeats replace, each time from the start of the text, until nothing is
// found; true when anything was replaced. The caller keeps search non-empty
// and makes sure that no replacement brings forth a new occurrence.
bool replace_all(std::string& text, const std::string& search, const std::string& replacement);

// Pieces of text between the occurrences of delimiter. The next piece begins
// one past the first character of the delimiter just found, so a longer
// delimiter leaves its remaining characters at the start of the next piece;
// a text ending in the delimiter gives no empty last piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
