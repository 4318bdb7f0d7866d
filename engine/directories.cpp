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
        if (!MakeDirectory(listsDir)) {
            errorText = "mkdir (" + QuotePath(halvoDir) + "): Failed to create\n";
            return;
        }
        for (const fs::path* file : {&bounceListFile, &blackListFile, &whiteListFile, &logFilePath}) {
            const int fd = ::creat(file->c_str(), PerUserFileMode);
            if (fd < 0) {
                const int err = errno;
                errorText = "creat (" + QuotePath(*file) + ": " + std::strerror(err) + "\n";
                return;
            }
            ::close(fd);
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

    const fs::path pending = maildirPath / PendingDir;
    const fs::path tree[] = {
        maildirPath,     maildirPath / "cur", maildirPath / "new", maildirPath / "tmp",
        pending,         pending / "cur",     pending / "new",     pending / "tmp",
    };
    for (const fs::path& dir : tree) {
        if (!MakeDirectory(dir)) {
            errorText = "mkdir (" + QuotePath(dir) + "): Failed to create\n";
            return;
        }
    }
}
