#include "halvo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "address_lists.h"
#include "file_util.h"
#include "quote.h"

namespace fs = std::filesystem;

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

// Hands every line of a file (without its line feed) to the callback, in file
// order, until the callback returns true or the lines run out. A read error
// after the first read ends the walk like the end of the file. 0, or the
// errno of a file that cannot be opened or read at all (EISDIR for a
// directory).
int WalkLines(const fs::path& path, const Halvo::LineCallback& callback)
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

}  // namespace

fs::path Halvo::GetPathFromFile(const File& list)
{
    const AddressList* entry = FindAddressList(list);
    if (entry == nullptr)
        return fs::path("Unknown");
    // An engine that never reached its home has no lists.
    return listsDir.empty() ? fs::path() : listsDir / entry->name;
}

Halvo::File Halvo::GetFileFromString(const std::string& name)
{
    for (const AddressList& entry : AddressLists) {
        if (name == entry.name)
            return entry.list;
    }
    return File::None;
}

void Halvo::ForEachEntryInList(const File& list, LineCallback callback)
{
    const fs::path path = GetPathFromFile(list);
    const int failure = WalkLines(path, callback);
    if (failure == 0)
        return;
    errorText = "Can't open file '" + QuotePath(path) + "'";
    // What the user's files decide stays so on the next try; a shortage of
    // descriptors or memory, or a failing disk, may pass.
    switch (failure) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case ENOTDIR:
    case ENAMETOOLONG:
        listFailure = ListFailure::Lasting;
        break;
    default:
        listFailure = ListFailure::Passing;
        break;
    }
}
