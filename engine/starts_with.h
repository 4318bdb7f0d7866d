#pragma once

#include <string>

// Whether `text` begins with `prefix`, byte for byte.
inline bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
