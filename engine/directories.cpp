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

// One tree in the making. Unless it was placed whole, everything it made goes
// again when it ends: an existing tree is never completed, so a part left
// behind would fail every later run. It removes exactly what it made, entry by
// entry, which needs no descriptor (a run may fail for want of them).
class TreeBuild {
public:
    explicit TreeBuild(const fs::path& target) : target(target), staging(MakeStagingDirectory(target))
    {
        if (!staging.empty())
            made.push_back({staging, true});
    }
    ~TreeBuild()
    {
        if (!placed)
            Undo();
    }
    TreeBuild(const TreeBuild&) = delete;
    TreeBuild& operator=(const TreeBuild&) = delete;

    // Makes the directory at `relative` below the tree's top ("" for the top
    // itself, already made when staged); 0 or the errno.
    int MakeDirectory(const fs::path& relative)
    {
        if (relative.empty() && !staging.empty())
            return 0;
        const fs::path path = At(relative);
        if (::mkdir(path.c_str(), 0777) != 0)
            return errno;
        made.push_back({path, true});
        return 0;
    }

    // Creates the empty file at `relative`; 0 or the errno, with `closing`
    // telling a failed close from a failed creation. Exclusive, so that what
    // is undone was this run's own.
    int MakeFile(const fs::path& relative, mode_t mode, bool& closing)
    {
        const fs::path path = At(relative);
        closing = false;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.Get() < 0)
            return errno;
        made.push_back({path, false});
        closing = true;
        return fd.Close();
    }

    // Moves a staged tree into place. True also when another engine placed a
    // tree there first (this one then goes); false when neither happened.
    bool Place()
    {
        if (staging.empty()) {
            placed = true;
            return true;
        }
        int result = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS))
            result = ::rename(staging.c_str(), target.c_str());  // fails on a non-empty target
        if (result == 0) {
            placed = true;
            return true;
        }
        const int err = errno;
        Undo();
        std::error_code ec;
        return (err == EEXIST || err == ENOTEMPTY) && fs::is_directory(target, ec);
    }

private:
    struct Made {
        fs::path path;
        bool directory;
    };

    fs::path At(const fs::path& relative) const
    {
        const fs::path& top = staging.empty() ? target : staging;
        return relative.empty() ? top : top / relative;
    }

    void Undo()
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->directory)
                ::rmdir(it->path.c_str());
            else
                ::unlink(it->path.c_str());
        }
        made.clear();
    }

    const fs::path target;
    const fs::path staging;
    std::vector<Made> made;
    bool placed = false;
};

// Builds the per-user tree whole; the empty text, or the failure message.
std::string BuildHalvoTree(const fs::path& halvoDir, const std::vector<fs::path>& files)
{
    const std::string mkdirFailure = "mkdir (" + QuotePath(halvoDir) + "): Failed to create\n";
    TreeBuild build(halvoDir);
    if (build.MakeDirectory("") != 0 || build.MakeDirectory("lists") != 0)
        return mkdirFailure;
    for (const fs::path& file : files) {
        bool closing = false;
        if (const int err = build.MakeFile(file.lexically_relative(halvoDir), PerUserFileMode, closing); err != 0) {
            return closing ? "close (" + QuotePath(file) + "): " + std::strerror(err) + "\n"
                           : "creat (" + QuotePath(file) + ": " + std::strerror(err) + "\n";
        }
    }
    return build.Place() ? std::string() : mkdirFailure;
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
        std::vector<fs::path> files;
        for (const AddressList& list : AddressLists)
            files.push_back(GetPathFromFile(list.list));
        files.push_back(logFilePath);
        const std::string failure = BuildHalvoTree(halvoDir, files);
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

    TreeBuild build(maildirPath);
    const fs::path tree[] = {
        "", "cur", "new", "tmp", PendingDir, fs::path(PendingDir) / "cur", fs::path(PendingDir) / "new",
        fs::path(PendingDir) / "tmp",
    };
    for (const fs::path& dir : tree) {
        if (build.MakeDirectory(dir) != 0) {
            errorText = "mkdir (" + QuotePath(dir.empty() ? maildirPath : maildirPath / dir) + "): Failed to create\n";
            return;
        }
    }
    if (!build.Place())
        errorText = "mkdir (" + QuotePath(maildirPath) + "): Failed to create\n";
}
