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
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::unlink(path.c_str());
            ::close(fd);
        }
        throw std::runtime_error("cannot hold " + path.string() + ": " + reason);
    }
}

HeldLock::~HeldLock()
{
    ::unlink(path.c_str());
    ::close(fd);
}

std::filesystem::path LockFileOf(const std::string& word)
{
    return LockFileOf(word, CurrentLockTestSettings().prefix);
}

std::filesystem::path LockFileOf(const std::string& word, const std::string& prefix)
{
    return prefix + "." + word;
}

std::string UniqueLockPrefix()
{
    return "/tmp/" + UniqueUser("lock");
}

}  // namespace halvo_test
