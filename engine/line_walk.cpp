#include "line_walk.h"

#include <fstream>

bool WalkLines(const std::filesystem::path& path, const std::function<bool(const std::string&)>& callback)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return false;
    // A directory opens but cannot be read: that is no list either.
    in.peek();
    if (in.bad())
        return false;

    std::string line;
    while (std::getline(in, line)) {
        if (callback(line))
            break;
    }
    return true;
}
