#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Hands every line of a file (without its line feed) to the callback, in file
// order, until the callback returns true or the lines run out. A read error
// ends the walk like the end of the file. False when the file cannot be opened
// or read at all (missing, no permission, a directory).
bool WalkLines(const std::filesystem::path& path, const std::function<bool(const std::string&)>& callback);
