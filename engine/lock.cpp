#include "halvo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_util.h"

namespace fs = std::filesystem;

namespace {

// Opens the lock file without following a link planted in /tmp. An existing
// file is opened without O_CREAT, so that an account may use a lock file that
// another account created (fs.protected_regular forbids O_CREAT on it).
UniqueFd OpenLockFile(const fs::path& path)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (fd.Get() >= 0 || errno != ENOENT)
            return fd;
        fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.Get() >= 0 || errno != EEXIST)
            return fd;
        // Another engine created it in between: open that one.
    }
    errno = EAGAIN;
    return UniqueFd();
}

}  // namespace

int Halvo::TryGetLock(const fs::path& path)
{
    lockFilePath = path;

    const mode_t previousMask = ::umask(0);
    UniqueFd fd = OpenLockFile(lockFilePath);
    const int openErrno = errno;
    ::umask(previousMask);

    if (fd.Get() < 0) {
        lockWait = openErrno == EAGAIN ? LockWait::Stale : LockWait::Broken;
        lockErrno = openErrno;
        return -1;
    }

    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int flockErrno = errno;
        lockWait = flockErrno == EWOULDBLOCK ? LockWait::Busy : LockWait::Broken;
        lockErrno = flockErrno;
        return -1;
    }

    // The previous holder removes the name before it closes: a lock on a file
    // that the name no longer reaches is worthless.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.Get(), &held) != 0 || ::lstat(lockFilePath.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        lockWait = LockWait::Stale;
        lockErrno = 0;
        return -1;
    }
    lockFd = std::move(fd);
    return lockFd.Get();
}

void Halvo::ReleaseLock()
{
    if (lockFd.Get() < 0)
        return;
    // Remove the name first; waiters holding the old file notice it and retry.
    // Only while the name still leads to the file we locked: a file put in
    // its place is someone else's. A refused removal (another account's file
    // in sticky /tmp) is harmless.
    struct stat held {};
    struct stat named {};
    if (::fstat(lockFd.Get(), &held) == 0 && ::lstat(lockFilePath.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        ::unlink(lockFilePath.c_str());
    // The lock goes with the descriptor; a failing close cannot keep it.
    lockFd.Reset();
}
