#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>


namespace halvo_test {

// A login made with useradd for one test and removed again at its end; only
// root can make one. Its home is `home`, created by useradd unless it exists.
// A system account gets a user id below the first login id.
class TestAccount {
public:
    explicit TestAccount(const std::filesystem::path& home, bool system = false);
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    std::string name;
    std::filesystem::path home;
    uid_t uid = 0;
    gid_t gid = 0;
};

}  // namespace halvo_test
