#include "halvo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "quote.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t PerUserFileMode = 01701;

// True when the path exists; an error other than absence lands in `message`.
bool Exists(const fs::path& path, std::string& message)
{
    std::error_code ec;
    const bool found = fs::exists(path, ec);
    if (ec)
        message = "stat (" + QuotePath(path) + "): " + ec.message() + "\n";
    return found;
}

// Creates the directory and its missing parents; false also when it was there.
bool MakeDirectory(const fs::path& path)
{
    std::error_code ec;
    const bool created = fs::create_directories(path, ec);
    return created && !ec;
}

// A tree is built under a name of its own next to its place and then moved
// there whole, so that an engine running under another user word at the same
// moment finds either no tree or a complete one, never half of one.
fs::path StagingPath(const fs::path& target)
{
    return target.string() + ".tmp." + std::to_string(::getpid());
}

void RemoveStaging(const fs::path& staging)
{
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

enum class Placed { Moved, AlreadyThere, Failed };

// Moves the staged tree into place unless a tree is there already.
Placed PlaceTree(const fs::path& staging, const fs::path& target)
{
    int result = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        result = ::rename(staging.c_str(), target.c_str());  // fails on a non-empty target
    if (result == 0)
        return Placed::Moved;
    const int err = errno;
    RemoveStaging(staging);
    std::error_code ec;
    if ((err == EEXIST || err == ENOTEMPTY) && fs::is_directory(target, ec))
        return Placed::AlreadyThere;
    return Placed::Failed;
}

}  // namespace

void Halvo::CreateHalvoDirectoryIfNeeded()
{
    std::string probeError;
    const bool exists = Exists(halvoDir, probeError);
    if (!probeError.empty()) {
        errorText = probeError;
        return;
    }

    if (!exists) {
        const fs::path staging = StagingPath(halvoDir);
        RemoveStaging(staging);
        if (!MakeDirectory(staging / "lists")) {
            RemoveStaging(staging);
            errorText = "mkdir (" + QuotePath(halvoDir) + "): Failed to create\n";
            return;
        }
        for (const fs::path* file : {&bounceListFile, &blackListFile, &whiteListFile, &logFilePath}) {
            const fs::path staged = staging / file->lexically_relative(halvoDir);
            const int fd = ::creat(staged.c_str(), PerUserFileMode);
            if (fd < 0) {
                const int err = errno;
                RemoveStaging(staging);
                errorText = "creat (" + QuotePath(*file) + ": " + std::strerror(err) + "\n";
                return;
            }
            ::close(fd);
        }
        if (PlaceTree(staging, halvoDir) == Placed::Failed) {
            errorText = "mkdir (" + QuotePath(halvoDir) + "): Failed to create\n";
            return;
        }
    }

    if (::chdir(HalvoDir.c_str()) != 0) {
        const int err = errno;
        errorText = "chdir (" + QuotePath(halvoDir) + "): " + std::strerror(err) + "\n";
        return;
    }

    const int fd = ::open(whiteListFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        errorText = "File Open (" + QuotePath(whiteListFile) +
                    "): Failed to open file for reading/writing.\n";
        return;
    }
    ::close(fd);
}

void Halvo::CreateMaildirDirectoryIfNeeded()
{
    std::string probeError;
    const bool exists = Exists(maildirPath, probeError);
    if (!probeError.empty()) {
        errorText = probeError;
        return;
    }
    if (exists)
        return;

    const fs::path staging = StagingPath(maildirPath);
    RemoveStaging(staging);
    const fs::path tree[] = {
        "", "cur", "new", "tmp", PendingDir, fs::path(PendingDir) / "cur", fs::path(PendingDir) / "new",
        fs::path(PendingDir) / "tmp",
    };
    for (const fs::path& dir : tree) {
        if (!MakeDirectory(dir.empty() ? staging : staging / dir)) {
            RemoveStaging(staging);
            errorText = "mkdir (" + QuotePath(dir.empty() ? maildirPath : maildirPath / dir) + "): Failed to create\n";
            return;
        }
    }
    if (PlaceTree(staging, maildirPath) == Placed::Failed)
        errorText = "mkdir (" + QuotePath(maildirPath) + "): Failed to create\n";
}
