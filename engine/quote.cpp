#include "quote.h"

#include <sstream>

std::string QuotePath(const std::filesystem::path& path)
{
    std::ostringstream out;
    out << path;  // the standard stream output quotes exactly this way
    return out.str();
}
