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
#include <utility>

#include "file_util.h"
#include "quote.h"

namespace fs = std::filesystem;

namespace {

// A name already taken in "new" is retried under a fresh name; the name only
// changes with the clock's second, so this bounds the wait to a few seconds.
constexpr int MaxRenameAttempts = 5;

// Flushes a directory's entries to disk; 0 or an errno value.
int SyncDirectory(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (fd.Get() < 0)
        return errno;
    const int err = ::fsync(fd.Get()) == 0 ? 0 : errno;
    const int closeErr = fd.Close();
    return err != 0 ? err : closeErr;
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

// Writes the mail into its temporary file, flushed to disk and closed: a mail
// host may report a mail as delivered only once it is on disk. Empty, or the
// failure after the file was taken out of tmp again: a retry after a full
// disk must find the room that this try used.
std::string WriteTemporaryFile(UniqueFd file, const MailText& mail, const fs::path& tmpPath)
{
    int err = mail.WriteTo(file.Get());
    if (err == 0 && ::fsync(file.Get()) != 0)
        err = errno;
    const int closeErr = file.Close();
    if (err == 0 && closeErr == 0)
        return std::string();
    (void)::unlink(tmpPath.c_str());  // best effort: the failure at hand is what counts
    return "Error closing file '" + QuotePath(tmpPath) + "'.";
}

// A name of the same form as `taken` but different from it; the name only
// changes with the clock's second.
std::string NextName(Halvo& engine, const std::string& taken)
{
    std::string fresh = engine.NewFileName();
    while (fresh == taken) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fresh = engine.NewFileName();
    }
    return fresh;
}

// Moves the written file from tmp into new under `name`, or under a fresh
// name when that one is taken: a stored mail is never overwritten. The new
// name is flushed to disk before anyone is told.
DeliveryResult MoveIntoNew(Halvo& engine, const fs::path& folder, const fs::path& tmpPath, std::string name)
{
    for (int attempt = 1;; ++attempt) {
        const fs::path newPath = folder / "new" / name;
        const int renameErr = RenameNoReplace(tmpPath, newPath);
        if (renameErr == 0) {
            if (const int syncErr = SyncDirectory(folder / "new"); syncErr != 0)
                return DeliveryResult::Failure("Error: '" + std::string(std::strerror(syncErr)) + "' trying to sync '" +
                                               QuotePath(folder / "new") + "'.");
            return DeliveryResult::Success(newPath);
        }
        if (renameErr != EEXIST || attempt == MaxRenameAttempts) {
            (void)::unlink(tmpPath.c_str());  // best effort: the failure at hand is what counts
            return DeliveryResult::Failure("Error: '" + std::string(std::strerror(renameErr)) +
                                           "' trying to rename from '" + QuotePath(tmpPath) + "' to '" +
                                           QuotePath(newPath) + "'.");
        }
        name = NextName(engine, name);
    }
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
    const std::string failure = WriteTemporaryFile(std::move(file), mailText, tmpPath);
    if (!failure.empty())
        return DeliveryResult::Failure(failure);
    return MoveIntoNew(*this, folder, tmpPath, name);
}

MailOutcome Halvo::CarryOut(Action verdict, bool logToDisplay)
{
    switch (verdict) {
    case Action::Accept:
        return StoreMail(maildirPath, false);
    case Action::Bounce:
        DoBounce(logToDisplay);
        return MailOutcome::Bounced;
    case Action::Drop:
        DoDrop();
        return MailOutcome::Dropped;
    case Action::Defer:
    default:
        return StoreMail(maildirPath / PendingDir, true);
    }
}

MailOutcome Halvo::StoreMail(const fs::path& folder, bool listAsPending)
{
    const DeliveryResult result = DeliverMailToFolder(folder, NewFileName());
    if (!result.HasValue()) {
        errorText = result.Error();
        return MailOutcome::NotStored;
    }
    deliveredFileName = result.Value();
    if (listAsPending && !AppendToPendingCache(deliveredFileName))
        return MailOutcome::StoredNotListed;
    return MailOutcome::Delivered;
}

void Halvo::DoAccept()
{
    (void)StoreMail(maildirPath, false);  // a failure is in the error text
}

void Halvo::DoDefer()
{
    (void)StoreMail(maildirPath / PendingDir, true);  // a failure is in the error text
}

void Halvo::DoDrop()
{
}

void Halvo::DoBounce(bool logToDisplay)
{
    if (logToDisplay)
        std::cerr << "Email sender is rejected by this recipient." << std::endl;
}
