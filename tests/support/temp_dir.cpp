/*
 * Test file helpers: TempDir makes a unique directory under the system temporary path and removes
 * it with its contents at destruction, and free functions read, write, list and describe files so
 * tests can compare trees and contents.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace halvo_test {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "halvo-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Links are skipped because permissions follows them and would change a target outside the
        // tree; owner rights let remove_all enter each directory. Errors are swallowed so the
        // destructor never throws.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

std::string UniqueUser(const std::string& tag)
{
    static std::atomic<int> counter{0};
    std::ostringstream out;
    // The process id separates parallel test programs and the atomic counter separates calls
    // within one, giving for instance "halvotest-home-4242-0".
    out << "halvotest-" << tag << "-" << ::getpid() << "-" << counter++;
    return out.str();
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        // lstat describes a link rather than its target; a failure is reported to the test but the
        // walk goes on.
        if (::lstat(it->path().c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << it->path();
            continue;
        }
        char desc[32];
        const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
        // A 12-byte file with mode 0644 gives "f0644:12"; a directory with 0755 gives "d0755:0".
        std::snprintf(desc, sizeof desc, "%c%04o:%lld", kind, static_cast<unsigned>(st.st_mode & 07777),
                      S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : 0LL);
        // Keys are relative to root, so trees under different temporary directories compare equal.
        entries[it->path().lexically_relative(root).string()] = desc;
    }
    return entries;
}

long ModeOf(const fs::path& path)
{
    struct stat st {};
    // Any lstat failure gives -1, so Missing is also true for a path that cannot be examined.
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mode) : -1;
}

bool Missing(const fs::path& path)
{
    return ModeOf(path) == -1;
}

std::string CurrentDir()
{
    std::error_code ec;
    return fs::current_path(ec).string();
}

std::vector<std::string> ListDir(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    // Sorted because directory order is unspecified; an iteration error ends the listing early.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace halvo_test
