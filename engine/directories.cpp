#include "halvo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "address_lists.h"
#include "file_util.h"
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

// A tree is built under a staging name next to its place and then moved
// there whole, so that an engine running under another user word at the same
// moment finds either no tree or a complete one, never half of one. The
// staging name has the length of the final one, so that no path inside it
// meets a length limit that the final tree would not, and it is unique to
// this process. The empty path when none can be made: the tree is then built
// in place.
fs::path MakeStagingDirectory(const fs::path& target)
{
    static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string targetName = target.filename().string();
    std::string code = ".";
    unsigned long pid = static_cast<unsigned long>(::getpid());
    for (int digit = 0; digit < 4; ++digit, pid /= 64)
        code += Digits[pid % 64];
    if (targetName.size() <= code.size())
        return {};
    for (const char pad : std::string("_-~+=")) {
        const fs::path staging = target.parent_path() / (code + std::string(targetName.size() - code.size(), pad));
        if (::mkdir(staging.c_str(), 0777) == 0)
            return staging;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// Moves the staged tree into place unless a tree is there already, in which
// case the staged one goes. False when neither happened.
bool PlaceTree(const fs::path& staging, const fs::path& target)
{
    int result = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        result = ::rename(staging.c_str(), target.c_str());  // fails on a non-empty target
    if (result == 0)
        return true;
    const int err = errno;
    std::error_code ec;
    fs::remove_all(staging, ec);
    return (err == EEXIST || err == ENOTEMPTY) && fs::is_directory(target, ec);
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
        const fs::path staging = MakeStagingDirectory(halvoDir);
        const fs::path root = staging.empty() ? halvoDir : staging;
        std::string failure;
        if (!MakeDirectory(root / "lists"))
            failure = "mkdir (" + QuotePath(halvoDir) + "): Failed to create\n";
        std::vector<fs::path> files;
        for (const AddressList& list : AddressLists)
            files.push_back(GetPathFromFile(list.list));
        files.push_back(logFilePath);
        for (const fs::path& file : files) {
            if (!failure.empty())
                break;
            const fs::path path = root / file.lexically_relative(halvoDir);
            UniqueFd fd(::creat(path.c_str(), PerUserFileMode));
            if (fd.Get() < 0) {
                const int err = errno;
                failure = "creat (" + QuotePath(file) + ": " + std::strerror(err) + "\n";
            } else if (const int err = fd.Close(); err != 0) {
                failure = "close (" + QuotePath(file) + "): " + std::strerror(err) + "\n";
            }
        }
        // What was made goes into place: the whole tree, or after a failure
        // as much of it as was made.
        if (!staging.empty() && !PlaceTree(staging, halvoDir) && failure.empty())
            failure = "mkdir (" + QuotePath(halvoDir) + "): Failed to create\n";
        if (!failure.empty()) {
            errorText = failure;
            return;
        }
    }

    if (::chdir(HalvoDir.c_str()) != 0) {
        const int err = errno;
        errorText = "chdir (" + QuotePath(halvoDir) + "): " + std::strerror(err) + "\n";
        return;
    }

    // Only the opening is probed; nothing is written through the handle.
    const UniqueFd fd(::open(whiteListFile.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) {
        errorText = "File Open (" + QuotePath(whiteListFile) +
                    "): Failed to open file for reading/writing.\n";
        return;
    }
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

    const fs::path staging = MakeStagingDirectory(maildirPath);
    const fs::path root = staging.empty() ? maildirPath : staging;
    const fs::path tree[] = {
        "", "cur", "new", "tmp", PendingDir, fs::path(PendingDir) / "cur", fs::path(PendingDir) / "new",
        fs::path(PendingDir) / "tmp",
    };
    std::string failure;
    for (const fs::path& dir : tree) {
        if (dir.empty() && !staging.empty())
            continue;  // the staging directory is the top
        if (!MakeDirectory(dir.empty() ? root : root / dir)) {
            failure = "mkdir (" + QuotePath(dir.empty() ? maildirPath : maildirPath / dir) + "): Failed to create\n";
            break;
        }
    }
    if (!staging.empty() && !PlaceTree(staging, maildirPath) && failure.empty())
        failure = "mkdir (" + QuotePath(maildirPath) + "): Failed to create\n";
    if (!failure.empty())
        errorText = failure;
}
