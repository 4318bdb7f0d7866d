#pragma once

#include <chrono>
#include <optional>
#include <string>

// Which lock file an engine takes, and how long it waits while another
// process holds it.
struct LockPolicy {
    // The word after "/tmp/halvo.lock."; unset: the value of USER, or
    // "halvo" when USER is not set.
    std::optional<std::string> word;
    // Seconds to wait for a lock held by another process before construction
    // ends with an error; unset: without limit.
    std::optional<int> maxWaitSeconds;
};

// What only a test build of a program changes (tests/program_hooks), before
// any engine is built: the lock file's prefix, so that parallel tests never
// share a real lock file, and the length of one second of lock waiting, so
// that a bounded wait runs in milliseconds.
struct LockTestSettings {
    std::string prefix;
    std::chrono::milliseconds second{1000};
};
LockTestSettings& CurrentLockTestSettings();
