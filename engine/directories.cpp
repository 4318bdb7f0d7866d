#include "halvo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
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
// this process. 0 with `staging` set, or the errno of the failed mkdir: no
// tree is then built at all, since one built in place and cut short (a kill,
// a fault) would be a half tree that every later run fails on.
int MakeStagingDirectory(const fs::path& target, fs::path& staging)
{
    static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string targetName = target.filename().string();
    std::string code = ".";
    unsigned long pid = static_cast<unsigned long>(::getpid());
    for (int digit = 0; digit < 4; ++digit, pid /= 64)
        code += Digits[pid % 64];
    if (targetName.size() <= code.size())
        return ENAMETOOLONG;  // no staging name of that length is unique
    // The process's own names first; when a user's files or killed runs'
    // leftovers hold all of them, names drawn from a generator follow.
    std::vector<std::string> candidates;
    for (const char pad : std::string("_-~+="))
        candidates.push_back(code + std::string(targetName.size() - code.size(), pad));
    std::uint64_t state = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr));
    for (int extra = 0; extra < 64; ++extra) {
        std::string name = ".";
        while (name.size() < targetName.size()) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            name += Digits[(state >> 58) % 64];
        }
        candidates.push_back(name);
    }
    for (const std::string& name : candidates) {
        const fs::path candidate = target.parent_path() / name;
        if (name == targetName)
            continue;
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            staging = candidate;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// One tree in the making. Unless it was placed whole, everything it made goes
// again when it ends: an existing tree is never completed, so a part left
// behind would fail every later run. It removes exactly what it made, entry by
// entry, which needs no descriptor (a run may fail for want of them).
class TreeBuild {
public:
    explicit TreeBuild(const fs::path& target) : target(target), stagingErr(MakeStagingDirectory(target, staging))
    {
        if (stagingErr == 0)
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
    // itself, made with the staging directory); 0 or the errno. Nothing is
    // made without a staging directory.
    int MakeDirectory(const fs::path& relative)
    {
        if (stagingErr != 0)
            return stagingErr;
        if (relative.empty())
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
        closing = false;
        if (stagingErr != 0)
            return stagingErr;
        const fs::path path = At(relative);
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
        if (stagingErr != 0)
            return false;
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

    fs::path At(const fs::path& relative) const { return staging / relative; }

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
    fs::path staging;
    const int stagingErr;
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
