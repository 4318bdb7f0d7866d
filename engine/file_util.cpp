#include "file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quote.h"

namespace fs = std::filesystem;

UniqueFd::~UniqueFd()
{
    if (fd >= 0)
        ::close(fd);
}

void UniqueFd::Reset(int newFd)
{
    if (fd >= 0)
        ::close(fd);
    fd = newFd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release()
{
    const int released = fd;
    fd = -1;
    return released;
}

int UniqueFd::Close()
{
    if (fd < 0)
        return 0;
    const int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
}

std::string PendingLogOpenMessage(const fs::path& path, int err)
{
    const std::string text = "Can't open pending caceh file name '" + QuotePath(path) + "'";
    if (err == 0 || err == ENOENT)
        return text + ".";
    return text + ": " + (err == NotAPlainFile ? std::string("not a plain file") : std::strerror(err)) + ".";
}

int OpenPlainFile(int dirFd, const char* name, UniqueFd& fd)
{
    fd.Reset();
    struct stat info {};
    if (::fstatat(dirFd, name, &info, 0) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return NotAPlainFile;
    fd.Reset(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0)
        return errno;
    // The name may have been replaced between the two looks.
    if (::fstat(fd.Get(), &info) != 0) {
        const int err = errno;
        fd.Reset();
        return err;
    }
    if (!S_ISREG(info.st_mode)) {
        fd.Reset();
        return NotAPlainFile;
    }
    return 0;
}

int WriteAll(int fd, const std::string& data, std::size_t* written)
{
    return WriteAll(fd, data.data(), data.size(), written);
}

int WriteAll(int fd, const char* data, std::size_t size, std::size_t* written)
{
    std::size_t done = 0;
    int err = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            err = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    if (written != nullptr)
        *written = done;
    return err;
}

int ReadAll(int fd, std::string& content)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

fs::path PendingLockPath(const fs::path& log)
{
    return fs::path(log).replace_extension(".lock");
}

namespace {

// Opens the pending log's lock file, making it when it is missing: 0600, and
// owned like its directory, so that root reporting for an account leaves
// nothing the account cannot open. A closed handle with errno set on failure;
// ENOENT only when the file is missing and cannot be made (`madeErr` says why
// not).
UniqueFd OpenPendingLockFile(const fs::path& path, int& madeErr)
{
    for (;;) {
        // Never blocking: a FIFO in its place must not hold the run.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A lock file made read-only by hand still locks.
        if (fd.Get() < 0 && errno == EACCES)
            fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.Get() >= 0 || errno != ENOENT)
            return fd;
        fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0 && errno == EEXIST)
            continue;  // another engine made it in between: open that one
        if (fd.Get() < 0) {
            madeErr = errno;
            errno = ENOENT;
            return fd;
        }
        struct stat folder {};
        if (::geteuid() == 0 && (::stat(path.parent_path().c_str(), &folder) != 0 ||
                                 ::fchown(fd.Get(), folder.st_uid, folder.st_gid) != 0)) {
            const int err = errno;
            (void)::unlink(path.c_str());  // best effort: the error at hand is what counts
            fd.Reset();
            errno = err;
        }
        return fd;
    }
}

}  // namespace

int LockPendingLog(const fs::path& log, int lock, UniqueFd& fd)
{
    int madeErr = 0;
    fd.Reset();
    fd = OpenPendingLockFile(PendingLockPath(log), madeErr);
    if (fd.Get() < 0) {
        const int err = errno;
        // Neither there nor to be made: the folder is closed to us, so no one
        // we share it with can replace the log or take the lock either.
        if (err == ENOENT && (madeErr == EACCES || madeErr == EROFS))
            return 0;
        return err == ENOENT ? madeErr : err;
    }
    while (::flock(fd.Get(), lock) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            fd.Reset();
            return err;
        }
    }
    return 0;
}

int AppendWholeAndClose(UniqueFd& fd, const std::string& text)
{
    std::size_t written = 0;
    const int err = WriteAll(fd.Get(), text, &written);
    if (err != 0 && written > 0) {
        // Cut off what went out, but only while it still ends the file: a
        // writer that holds no common lock may have appended behind it.
        struct stat after {};
        const off_t end = ::lseek(fd.Get(), 0, SEEK_CUR);
        if (end >= 0 && ::fstat(fd.Get(), &after) == 0 && S_ISREG(after.st_mode) && after.st_size == end)
            (void)::ftruncate(fd.Get(), end - static_cast<off_t>(written));  // best effort: err is what counts
    }
    const int closeErr = fd.Close();
    return err != 0 ? err : closeErr;
}

int WriteSyncClose(UniqueFd& fd, const std::string& content)
{
    int err = WriteAll(fd.Get(), content);
    if (err == 0 && ::fsync(fd.Get()) != 0)
        err = errno;
    const int closeErr = fd.Close();
    return err != 0 ? err : closeErr;
}

int ReplaceFileContent(const fs::path& path, const std::string& content)
{
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0)
        return errno;

    std::string name = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return errno;

    int err = 0;
    if (::fchmod(fd.Get(), old.st_mode & 07777) != 0)
        err = errno;
    // Root reporting for another account must not leave it a file it cannot
    // append to.
    if (err == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0)
        err = errno;
    if (err == 0)
        err = WriteSyncClose(fd, content);
    if (err == 0 && ::rename(name.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        (void)::unlink(name.c_str());  // best effort: the error at hand is what counts
    return err;
}
