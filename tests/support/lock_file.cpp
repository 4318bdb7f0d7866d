/*
 * Holds lock files the way a competing process would, and builds lock-file paths from a prefix and
 * a user word.
 */
#include "lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lock_policy.h"
#include "temp_dir.h"

namespace halvo_test {

HeldLock::HeldLock(const std::filesystem::path& lockPath) : path(lockPath)
{
    // O_EXCL fails if the file exists, so an existing lock file is never taken over; fchmod sets
    // 0666 despite the umask.
    fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.Get() < 0 || ::fchmod(fd.Get(), 0666) != 0 || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before unlink can change it.
        const std::string reason = std::strerror(errno);
        if (fd.Get() >= 0)
            ::unlink(path.c_str());
        throw std::runtime_error("cannot hold " + path.string() + ": " + reason);
    }
}

HeldLock::~HeldLock()
{
    ::unlink(path.c_str());
}

std::filesystem::path LockFileOf(const std::string& word)
{
    return LockFileOf(word, CurrentLockTestSettings().prefix);
}

std::filesystem::path LockFileOf(const std::string& word, const std::string& prefix)
{
    // The prefix "/tmp/x" and the word "ann" give "/tmp/x.ann".
    return prefix + "." + word;
}

std::string UniqueLockPrefix()
{
    return "/tmp/" + UniqueUser("lock");
}

}  // namespace halvo_test
