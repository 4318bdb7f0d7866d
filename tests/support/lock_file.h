#pragma once

#include <filesystem>
#include <string>

#include "file_util.h"

namespace halvo_test {

// A lock file held with an exclusive flock, as another process's engine (or
// a hostile account) would hold it; open to every account like a real one,
// and removed at the end.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::filesystem::path path;
    UniqueFd fd;
};

// The lock file of a user word: under the prefix the engine of this process
// uses, or under the prefix given to a test build of a program.
std::filesystem::path LockFileOf(const std::string& word);
std::filesystem::path LockFileOf(const std::string& word, const std::string& prefix);

// A lock-file prefix for the test builds of the programs (the variable
// HALVO_TEST_LOCK_PREFIX) that no other test process uses.
std::string UniqueLockPrefix();

}  // namespace halvo_test
