#pragma once

#include <filesystem>
#include <string>

#include "halvo.h"

// Reaches the engine's private fields and lock operations.
class HalvoTestPeer {
public:
    static const std::filesystem::path& HalvoDir(Halvo& h) { return h.halvoDir; }
    static const std::filesystem::path& ListsDir(Halvo& h) { return h.listsDir; }
    static const std::filesystem::path& BounceList(Halvo& h) { return h.bounceListFile; }
    static const std::filesystem::path& BlackList(Halvo& h) { return h.blackListFile; }
    static const std::filesystem::path& WhiteList(Halvo& h) { return h.whiteListFile; }
    static const std::filesystem::path& Maildir(Halvo& h) { return h.maildirPath; }
    static const std::filesystem::path& LockFile(Halvo& h) { return h.lockFilePath; }
    static int LockFd(Halvo& h) { return h.lockFd.Get(); }
    static int TryGetLock(Halvo& h, const std::filesystem::path& p) { return h.TryGetLock(p); }
    static void ReleaseLock(Halvo& h) { h.ReleaseLock(); }
    // Leaves the engine as a list walk leaves it that failed for a passing
    // reason or, with `passing` false, for a lasting one.
    static void FailList(Halvo& h, const std::string& text, bool passing)
    {
        h.errorText = text;
        h.listFailure = passing ? Halvo::ListFailure::Passing : Halvo::ListFailure::Lasting;
    }
    // 0 none, 1 lasting, 2 passing.
    static int ListFailureOf(Halvo& h) { return static_cast<int>(h.listFailure); }
};
