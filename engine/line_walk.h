#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Hands every line of a file (without its line feed) to the callback, in file
// order, until the callback returns true or the lines run out. A read error
// after the first read ends the walk like the end of the file. 0, or the
// errno of a file that cannot be opened or read at all (EISDIR for a
// directory).
int WalkLines(const std::filesystem::path& path, const std::function<bool(const std::string&)>& callback);
