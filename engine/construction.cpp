#include "halvo.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quote.h"

namespace fs = std::filesystem;

namespace {

// A lock file replaced under our feet is retried at once, but never in a tight
// loop without end.
constexpr int MaxImmediateRetries = 100;

}  // namespace

Halvo::Halvo(const std::string& homeDirectory)
    : errorText(), homeDir(homeDirectory), lockFd(-1), config()
{
    if (::chdir(homeDirectory.c_str()) != 0) {
        const int err = errno;
        errorText = "chdir (" + homeDirectory + "): " + std::strerror(err) + "\n";
        return;
    }

    const char* user = std::getenv("USER");
    const std::string userWord = user != nullptr ? user : "halvo";
    const fs::path lockPath = DefaultLockFilePrefix + "." + userWord;

    int immediateRetries = 0;
    while (TryGetLock(lockPath) < 0) {
        if (lockWait == LockWait::Broken) {
            // Waiting cannot cure a lock file that does not open at all.
            errorText = "open (" + QuotePath(lockPath) + "): " + std::strerror(lockErrno) + "\n";
            return;
        }
        if (lockWait == LockWait::Stale && immediateRetries < MaxImmediateRetries) {
            ++immediateRetries;
            continue;
        }
        immediateRetries = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }

    halvoDir = homeDir / HalvoDir;
    config.ReadFile((halvoDir / "config").string());

    listsDir = halvoDir / "lists";
    bounceListFile = listsDir / "bouncelist";
    blackListFile = listsDir / "blacklist";
    whiteListFile = listsDir / "whitelist";
    logFilePath = halvoDir / "incoming.log";
    maildirPath = homeDir / MailDir;
    pendingCacheFileName = halvoDir / "pending.log";

    CreateHalvoDirectoryIfNeeded();
    if (errorText.empty())
        CreateMaildirDirectoryIfNeeded();
}

Halvo::~Halvo()
{
    ReleaseLock();
}

std::string Halvo::error() const
{
    return errorText;
}

HalvoConfig& Halvo::GetConfig()
{
    return config;
}

fs::path& Halvo::GetHomeDir()
{
    return homeDir;
}

fs::path& Halvo::GetLogFilePath()
{
    return logFilePath;
}

fs::path& Halvo::GetDeliveredFileName()
{
    return deliveredFileName;
}

fs::path Halvo::GetPendingCacheFileName()
{
    return pendingCacheFileName;
}
