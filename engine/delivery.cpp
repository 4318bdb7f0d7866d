#include "halvo.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <vmime/vmime.hpp>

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

// Passes the generated mail on without its carriage returns, so that the
// text never has to be held whole in memory.
class CarriageReturnFilter : public vmime::utility::outputStream {
public:
    explicit CarriageReturnFilter(vmime::utility::outputStream& target) : target(target) {}

    void flush() override { target.flush(); }
    off_t Written() const { return written; }

protected:
    void writeImpl(const vmime::byte_t* const data, const size_t count) override
    {
        size_t start = 0;
        for (size_t i = 0; i < count; ++i) {
            if (data[i] == '\r') {
                if (i > start)
                    target.write(data + start, i - start);
                written += static_cast<off_t>(i - start);
                start = i + 1;
            }
        }
        if (count > start)
            target.write(data + start, count - start);
        written += static_cast<off_t>(count - start);
    }

private:
    vmime::utility::outputStream& target;
    off_t written = 0;
};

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
    std::ofstream file(tmpPath, std::ios::binary);
    if (!file.is_open()) {
        errorText = "Can't open file " + QuotePath(tmpPath) + " for output.";
        return DeliveryResult::Failure(errorText);
    }

    bool written = true;
    off_t rawLength = -1;
    try {
        // The adapter makes the file stream throw once it goes bad.
        vmime::utility::outputStreamAdapter out(file);
        CarriageReturnFilter filtered(out);
        bool generated = !unparsedMail;
        try {
            if (generated)
                message->generate(vmime::generationContext::getDefaultContext(), filtered, 0);
        } catch (const vmime::exception&) {
            generated = false;
        }
        filtered.flush();
        if (!generated) {
            // The library could not parse this mail, or cannot write some part
            // of it again (a charset name its converter rejects, for one):
            // store the mail as it came rather than leave it undeliverable.
            file.seekp(0);
            CarriageReturnFilter raw(out);
            rawMail->reset();
            vmime::utility::bufferedStreamCopy(*rawMail, raw);
            raw.flush();
            rawLength = raw.Written();
        }
        file.close();
    } catch (const std::ios_base::failure&) {
        written = false;
    }
    // What the failed generation wrote beyond the mail as it came goes.
    if (written && rawLength >= 0 && ::truncate(tmpPath.c_str(), rawLength) != 0)
        written = false;
    if (file.is_open()) {
        try {
            file.close();
        } catch (const std::ios_base::failure&) {
        }
    }
    // A mail host may report a mail as delivered only once it is on disk.
    if (!written || !file.good() || !SyncPath(tmpPath))
        return DeliveryResult::Failure("Error closing file '" + QuotePath(tmpPath) + "'.");

    std::string newName = name;
    for (int attempt = 1;; ++attempt) {
        const fs::path newPath = folder / "new" / newName;
        const int err = RenameNoReplace(tmpPath, newPath);
        if (err == 0) {
            // The new name must be on disk too before anyone is told.
            if (!SyncPath(folder / "new", O_DIRECTORY))
                return DeliveryResult::Failure("Error: '" + std::string(std::strerror(errno)) + "' trying to sync '" +
                                               QuotePath(folder / "new") + "'.");
            return DeliveryResult::Success(newPath);
        }
        if (err != EEXIST || attempt == MaxRenameAttempts) {
            return DeliveryResult::Failure("Error: '" + std::string(std::strerror(err)) + "' trying to rename from '" +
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
