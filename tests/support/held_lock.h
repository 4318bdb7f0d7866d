#pragma once

#include <filesystem>
#include <string>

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
    int fd = -1;
};

// A lock-file prefix for the test builds of the programs (the variable
// HALVO_TEST_LOCK_PREFIX) that no other test process uses.
std::string UniqueLockPrefix();

}  // namespace halvo_test
