#include "test_account.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace halvo_test {

namespace {

// Parallel test programs may find the password files locked for a moment.
ProcessResult RunUntilDone(const std::string& program, const std::vector<std::string>& args, int alsoDone)
{
    ProcessOptions options;
    options.args = args;
    ProcessResult r;
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = RunProcess(program, options);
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
    name = "hvt" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    std::vector<std::string> args = {fs::exists(home) ? "-M" : "-m", "-d", home.string(), "-s", "/usr/sbin/nologin"};
    if (system)
        args.push_back("-r");
    args.push_back(name);
    const ProcessResult r = RunUntilDone("/usr/sbin/useradd", args, -2);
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

ProcessResult RunAs(uid_t uid, gid_t gid, const std::string& program, ProcessOptions options)
{
    options.args.insert(options.args.begin(), {"--reuid", std::to_string(uid), "--regid", std::to_string(gid),
                                               "--clear-groups", "--", program});
    return RunProcess("/usr/bin/setpriv", options);
}

}  // namespace halvo_test
