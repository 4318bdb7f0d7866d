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

LockTestSettings& CurrentLockTestSettings()
{
    static LockTestSettings settings{DefaultLockFilePrefix, std::chrono::milliseconds(1000)};
    return settings;
}

Halvo::Halvo(const std::string& homeDirectory) : Halvo(homeDirectory, LockPolicy{}) {}

Halvo::Halvo(const std::string& homeDirectory, const LockPolicy& policy)
    : errorText(), homeDir(homeDirectory), lockFd(), config()
{
    if (::chdir(homeDirectory.c_str()) != 0) {
        const int err = errno;
        errorText = "chdir (" + homeDirectory + "): " + std::strerror(err) + "\n";
        return;
    }

    std::string userWord;
    if (policy.word) {
        userWord = *policy.word;
    } else {
        const char* user = std::getenv("USER");
        userWord = user != nullptr ? user : "halvo";
    }
    // A word with a separator would name a file outside /tmp, any file of
    // the account's.
    if (userWord.find('/') != std::string::npos) {
        errorText = "lock word (" + QuotePath(userWord) + "): holds a \"/\", so it names no file in /tmp\n";
        return;
    }
    const LockTestSettings& settings = CurrentLockTestSettings();
    const fs::path lockPath = settings.prefix + "." + userWord;

    int immediateRetries = 0;
    int waitedSeconds = 0;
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
        // Seconds are counted, not measured: a loaded machine waits as many
        // attempts as an idle one.
        if (policy.maxWaitSeconds && waitedSeconds >= *policy.maxWaitSeconds) {
            errorText = "lock (" + QuotePath(lockPath) + "): held by another process for " +
                        std::to_string(*policy.maxWaitSeconds) + " s\n";
            return;
        }
        std::this_thread::sleep_for(settings.second);
        ++waitedSeconds;
    }

    halvoDir = homeDir / HalvoDir;
    config.ReadFile((halvoDir / "config").string());

    listsDir = halvoDir / "lists";
    bounceListFile = GetPathFromFile(File::BounceList);
    blackListFile = GetPathFromFile(File::BlackList);
    whiteListFile = GetPathFromFile(File::WhiteList);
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
