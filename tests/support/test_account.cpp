/*
 * Creates a login account with useradd and removes it with userdel, retrying both because parallel
 * test programs may find the password files locked; the constructor reads the assigned ids back
 * from the password database.
 */
#include "test_account.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "program.h"

namespace fs = std::filesystem;

namespace halvo_test {

namespace {

// Parallel test programs may find the password files locked for a moment.
ProgramResult RunUntilDone(const std::string& program, const std::vector<std::string>& args, int alsoDone)
{
    ProgramOptions options;
    options.args = args;
    ProgramResult r;
    // Up to 100 attempts 100 ms apart; status 0 or alsoDone stops early, otherwise the last
    // failing result is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = RunProgram(program, options);
        if (r.status == 0 || r.status == alsoDone)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

}  // namespace

TestAccount::TestAccount(const fs::path& homeDir, bool system) : home(homeDir)
{
    static std::atomic<int> counter{0};
    // pid and counter make the name unique across parallel programs and within one, for instance
    // "hvt4242n0".
    name = "hvt" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    // -M keeps useradd from creating or filling an existing home; -m creates a missing one.
    std::vector<std::string> args = {fs::exists(home) ? "-M" : "-m", "-d", home.string(), "-s", "/usr/sbin/nologin"};
    if (system)
        args.push_back("-r");
    args.push_back(name);
    const ProgramResult r = RunUntilDone("/usr/sbin/useradd", args, -2);
    if (r.status != 0)
        throw std::runtime_error("useradd " + name + " failed: " + r.err);
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr)
        throw std::runtime_error("no entry for " + name);
    uid = entry->pw_uid;
    gid = entry->pw_gid;
}

TestAccount::~TestAccount()
{
    // 6: the account is gone already.
    if (RunUntilDone("/usr/sbin/userdel", {name}, 6).status != 0 && ::getpwnam(name.c_str()) != nullptr)
        ADD_FAILURE() << "userdel " << name << " failed";
}

}  // namespace halvo_test
