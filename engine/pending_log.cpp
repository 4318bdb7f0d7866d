#include "halvo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "file_util.h"
#include "quote.h"

namespace fs = std::filesystem;

void Halvo::AddToPendingCache(const fs::path& path)
{
    (void)AppendToPendingCache(path);  // a failure is in the error text
}

bool Halvo::AppendToPendingCache(const fs::path& path)
{
    const std::string quotedName = QuotePath(pendingCacheFileName.filename());

    // Under the lock no report removes or replaces the log, so the file
    // opened is the one the next report reads, and the line goes in whole.
    UniqueFd lock;
    const int lockErr = LockPendingLog(pendingCacheFileName, LOCK_EX, lock);
    if (lockErr != 0) {
        errorText = "Can't lock 'pending' file '" + QuotePath(PendingLockPath(pendingCacheFileName)) +
                    "': " + std::strerror(lockErr) + ".";
        return false;
    }
    UniqueFd fd(::open(pendingCacheFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        errorText = "Can't open 'pending' file '" + quotedName + "'.";
        return false;
    }

    const int err = AppendWholeAndClose(fd, Dequote(path.filename().string()) + "\n");
    if (err != 0) {
        errorText = "Can't write 'pending' file '" + quotedName + "': " + std::strerror(err) + ".";
        return false;
    }
    return true;
}

void Halvo::ForEachEntryInPendingCache(LineCallback callback)
{
    (void)WalkPendingCache(std::move(callback));  // a failure is in the error text
}

int Halvo::WalkPendingCache(LineCallback callback)
{
    // Read the log whole under a shared lock so that a line being appended is
    // never seen half-written; the callbacks then run without the lock.
    std::string content;
    {
        UniqueFd lock;
        const int lockErr = LockPendingLog(pendingCacheFileName, LOCK_SH, lock);
        if (lockErr != 0) {
            errorText = "Can't lock pending log '" + QuotePath(PendingLockPath(pendingCacheFileName)) + "': " +
                        std::strerror(lockErr) + ".";
            return lockErr;
        }
        // A log that is no plain file (a FIFO) is never opened: the report
        // would wait on it for ever with the account's lock held.
        UniqueFd fd;
        int err = OpenPlainFile(AT_FDCWD, pendingCacheFileName.c_str(), fd);
        // A log read only in part would end in a cut line, taken for another
        // mail's name and then cleared unreported.
        if (err == 0)
            err = ReadAll(fd.Get(), content);
        if (err != 0) {
            errorText = PendingLogOpenMessage(pendingCacheFileName, err);
            return err;
        }
    }

    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        if (callback(content.substr(start, end - start)))
            return 0;
        start = end + 1;
    }
    return 0;
}

std::string Halvo::Dequote(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c != '"')
            result += c;
    }
    return result;
}
