#include "halvo.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "file_util.h"
#include "quote.h"

namespace fs = std::filesystem;

namespace {

// A name already taken in "new" is retried under a fresh name; the name only
// changes with the clock's second, so this bounds the wait to a few seconds.
constexpr int MaxRenameAttempts = 5;

// Flushes a file's data, or a directory's entries, to disk; any descriptor
// will do. On failure errno tells why.
bool SyncPath(const fs::path& path, int openFlags = 0)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    const int syncErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced)
        errno = syncErrno;
    return synced && closed;
}

// Moves the file into place without ever replacing an existing one; 0 or an errno value.
int RenameNoReplace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::string Halvo::NewFileName()
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    char host[1024] = {};
    ::gethostname(host, sizeof host - 1);

    std::ostringstream name;
    name << seconds << "." << ::getpid() << "." << host;
    return name.str();
}

DeliveryResult Halvo::DeliverMailToFolder(const fs::path& folder, const std::string& name)
{
    const fs::path tmpPath = folder / "tmp" / name;
    if (!message)
        return DeliveryResult::Failure("No parsed mail to deliver.");
    UniqueFd file(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.Get() < 0) {
        errorText = "Can't open file " + QuotePath(tmpPath) + " for output.";
        return DeliveryResult::Failure(errorText);
    }
    // From here on a failure takes its file out of tmp again: a retry after
    // a full disk must find the room that this try used.
    const auto fail = [&](const std::string& text) {
        file.Reset();
        (void)::unlink(tmpPath.c_str());  // best effort: the failure at hand is what counts
        return DeliveryResult::Failure(text);
    };

    // A mail host may report a mail as delivered only once it is on disk.
    int err = mailText.WriteTo(file.Get());
    if (err == 0 && ::fsync(file.Get()) != 0)
        err = errno;
    const int closeErr = file.Close();
    if (err != 0 || closeErr != 0)
        return fail("Error closing file '" + QuotePath(tmpPath) + "'.");

    std::string newName = name;
    for (int attempt = 1;; ++attempt) {
        const fs::path newPath = folder / "new" / newName;
        const int renameErr = RenameNoReplace(tmpPath, newPath);
        if (renameErr == 0) {
            // The new name must be on disk too before anyone is told.
            if (!SyncPath(folder / "new", O_DIRECTORY))
                return DeliveryResult::Failure("Error: '" + std::string(std::strerror(errno)) + "' trying to sync '" +
                                               QuotePath(folder / "new") + "'.");
            return DeliveryResult::Success(newPath);
        }
        if (renameErr != EEXIST || attempt == MaxRenameAttempts) {
            return fail("Error: '" + std::string(std::strerror(renameErr)) + "' trying to rename from '" +
                        QuotePath(tmpPath) + "' to '" + QuotePath(newPath) + "'.");
        }
        // Never overwrite a stored mail: take the next name of the same form.
        std::string fresh = NewFileName();
        while (fresh == newName) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fresh = NewFileName();
        }
        newName = fresh;
    }
}

void Halvo::DoAccept()
{
    const std::string name = NewFileName();
    const DeliveryResult result = DeliverMailToFolder(maildirPath, name);
    if (result.HasValue())
        deliveredFileName = result.Value();
    else
        errorText = result.Error();
}

void Halvo::DoDefer()
{
    const std::string name = NewFileName();
    const DeliveryResult result = DeliverMailToFolder(maildirPath / PendingDir, name);
    if (result.HasValue()) {
        deliveredFileName = result.Value();
        AddToPendingCache(deliveredFileName);
    } else {
        errorText = result.Error();
    }
}

void Halvo::DoDrop()
{
}

void Halvo::DoBounce(bool logToDisplay)
{
    if (logToDisplay)
        std::cerr << "Email sender is rejected by this recipient." << std::endl;
}
