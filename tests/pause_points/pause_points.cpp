// Linked only into halvo-filter-paused (never into the installed programs),
// with -Wl,--wrap=open,--wrap=write,--wrap=fsync,--wrap=renameat2. When
// HALVO_TEST_PAUSE_AT names one of the points below, the program stops itself
// (SIGSTOP) the first time it gets there, so that a test can kill it at
// exactly that step of storing a mail in a Maildir folder:
//   tmp-open     before the file in "tmp" is created
//   tmp-write    half of the mail written to the file in "tmp"
//   tmp-synced   the file in "tmp" flushed, not yet moved
//   new-renamed  the file moved into "new", "new" not yet flushed
//   new-synced   "new" flushed, nothing recorded yet

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" int __real_fsync(int fd);
extern "C" int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags);

namespace {

bool paused = false;

bool Wanted(const char* point)
{
    const char* wanted = std::getenv("HALVO_TEST_PAUSE_AT");
    return !paused && wanted != nullptr && std::strcmp(wanted, point) == 0;
}

// Stops here when this is the requested point; errno is kept for the caller.
void PauseAt(const char* point)
{
    if (!Wanted(point))
        return;
    paused = true;
    const int saved = errno;
    ::raise(SIGSTOP);
    errno = saved;
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A Maildir folder's "tmp" or "new": named so, with the other one beside it.
bool IsFolderPart(const std::string& dir, const char* part, const char* sibling)
{
    struct stat st {};
    return BaseName(dir) == part && ::stat((Parent(dir) + "/" + sibling).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool InFolderTmp(const std::string& path)
{
    return IsFolderPart(Parent(path), "tmp", "new");
}

std::string PathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_CREAT) != 0 && InFolderTmp(path))
        PauseAt("tmp-open");
    return __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size)
{
    if (size > 1 && Wanted("tmp-write") && InFolderTmp(PathOf(fd))) {
        const ssize_t put = __real_write(fd, data, size / 2);
        PauseAt("tmp-write");
        return put;  // a short write: the caller writes the rest
    }
    return __real_write(fd, data, size);
}

extern "C" int __wrap_fsync(int fd)
{
    const int result = __real_fsync(fd);
    if (result == 0) {
        const std::string path = PathOf(fd);
        if (InFolderTmp(path))
            PauseAt("tmp-synced");
        else if (IsFolderPart(path, "new", "tmp"))
            PauseAt("new-synced");
    }
    return result;
}

extern "C" int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    const int result = __real_renameat2(fromDir, from, toDir, to, flags);
    if (result == 0 && IsFolderPart(Parent(to), "new", "tmp"))
        PauseAt("new-renamed");
    return result;
}
