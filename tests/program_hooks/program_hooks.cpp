// Linked only into the test builds of the programs (halvo-*-test), never into
// the installed ones: takes the lock file's prefix and the length of one
// second of lock waiting from the environment before main runs, so that
// parallel tests use lock files of their own and a bounded wait ends in
// milliseconds.

#include <chrono>
#include <cstdlib>
#include <string>

#include "lock_policy.h"

namespace {

const bool Applied = [] {
    LockTestSettings& settings = CurrentLockTestSettings();
    if (const char* prefix = std::getenv("HALVO_TEST_LOCK_PREFIX"))
        settings.prefix = prefix;
    if (const char* second = std::getenv("HALVO_TEST_LOCK_SECOND_MS"))
        settings.second = std::chrono::milliseconds(std::strtol(second, nullptr, 10));
    return true;
}();

}  // namespace
