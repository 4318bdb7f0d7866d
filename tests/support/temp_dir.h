#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvo_test {

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::string String() const { return path.string(); }

private:
    std::filesystem::path path;
};

// A user word for the lock file that no other test process uses.
std::string UniqueUser(const std::string& tag = "t");

// Whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Every entry below `root` (links not followed) with its type, permission
// bits and, for a file, its size.
std::map<std::string, std::string> Tree(const std::filesystem::path& root);

// Permission bits and type of a path (lstat), or -1 when it is missing.
long ModeOf(const std::filesystem::path& path);
bool Missing(const std::filesystem::path& path);

// The working directory, or empty when it cannot be had.
std::string CurrentDir();

// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

}  // namespace halvo_test
