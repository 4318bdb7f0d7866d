// Test-only: linked into halvo-filter-traced (never into the installed
// programs) with -Wl,--wrap=flock,--wrap=unlink. It appends one line to the file
// named by HALVO_LOCK_TRACE whenever the engine comes to hold a lock on the
// lock file that its name reaches ("A <path> <pid>") and just before the
// holder removes the lock file ("R <path> <pid>"). Appends to one file are
// totally ordered, so two holders at once show up as two "A" lines in a row.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_util.h"

extern "C" int __real_flock(int fd, int operation);
extern "C" int __real_unlink(const char* path);

namespace {

const char LockPrefix[] = "/tmp/halvo.lock";

void Trace(char kind, const std::string& path)
{
    const char* trace = std::getenv("HALVO_LOCK_TRACE");
    if (trace == nullptr)
        return;
    const std::string line = std::string(1, kind) + " " + path + " " + std::to_string(::getpid()) + "\n";
    const UniqueFd fd(::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.Get() < 0)
        return;
    if (::write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::abort();
}

// The path the descriptor was opened under, when that name still reaches it.
bool NamedPath(int fd, std::string& path)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    path.assign(target, static_cast<size_t>(n));
    if (path.compare(0, sizeof LockPrefix - 1, LockPrefix) != 0)
        return false;
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

extern "C" int __wrap_flock(int fd, int operation)
{
    const int saved = errno;
    const int result = __real_flock(fd, operation);
    const int flockErrno = errno;
    std::string path;
    if (result == 0 && (operation & LOCK_EX) != 0 && NamedPath(fd, path))
        Trace('A', path);
    errno = result == 0 ? saved : flockErrno;
    return result;
}

extern "C" int __wrap_unlink(const char* path)
{
    if (std::strncmp(path, LockPrefix, sizeof LockPrefix - 1) == 0)
        Trace('R', path);
    return __real_unlink(path);
}
