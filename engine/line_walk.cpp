#include "line_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_util.h"

namespace {

constexpr std::size_t ChunkSize = 64 * 1024;

// One read, retried on interruption; the count or -1 with errno set.
ssize_t ReadSome(int fd, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

}  // namespace

int WalkLines(const std::filesystem::path& path, const std::function<bool(const std::string&)>& callback)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return errno;

    std::string pending;  // the start of a line whose line feed is still to come
    std::string line;
    char buffer[ChunkSize];
    bool first = true;
    for (;;) {
        const ssize_t got = ReadSome(fd.Get(), buffer, sizeof buffer);
        if (got < 0) {
            // A directory opens but cannot be read: that is no list either.
            if (first)
                return errno;
            // The line cut short by the error is not handed on.
            return 0;
        }
        first = false;
        if (got == 0)
            break;
        const char* at = buffer;
        const char* end = buffer + got;
        while (at < end) {
            const char* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (feed == nullptr) {
                pending.append(at, end);
                break;
            }
            if (pending.empty()) {
                line.assign(at, feed);
            } else {
                pending.append(at, feed);
                line.swap(pending);
                pending.clear();
            }
            if (callback(line))
                return 0;
            at = feed + 1;
        }
    }
    if (!pending.empty())
        callback(pending);
    return 0;
}
