/*
 * Fills an Account from the password database, then gives up root for that account and checks that
 * the change holds. TakeOnAccount sets the supplementary groups, then the group id, then the user
 * id; SwitchFailure then compares all six ids and tries to regain root.
 */
#include "account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool LookUpAccount(const std::string& name, Account& account)
{
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr)
        return false;
    account.name = name;
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    account.home = entry->pw_dir;
    return true;
}

namespace {

// Real, effective and saved ids must all be the account's, with no way back
// to root. Empty, or why the switch does not hold.
std::string SwitchFailure(const Account& account)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) {
        // errno is saved before strerror and string building can change it.
        const int err = errno;
        return std::string("getresuid: ") + std::strerror(err);
    }
    if (ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
        egid != account.gid || sgid != account.gid)
        return "user ids " + std::to_string(ruid) + "/" + std::to_string(euid) + "/" + std::to_string(suid) +
               ", group ids " + std::to_string(rgid) + "/" + std::to_string(egid) + "/" + std::to_string(sgid);
    // A setuid(0) that succeeds shows root could be regained, so the switch is reported as not
    // holding.
    if (::setuid(0) == 0)
        return "root could be taken back";
    return std::string();
}

}  // namespace

std::string TakeOnAccount(const Account& account)
{
    // initgroups and setgid both need root, so they come before setuid, which gives root up.
    if (::initgroups(account.name.c_str(), account.gid) != 0) {
        const int err = errno;
        return "initgroups for user " + account.name + " failed: " + std::strerror(err);
    }
    if (::setgid(account.gid) != 0)
        return "setgid to " + std::to_string(account.gid) + " failed.";
    if (::setuid(account.uid) != 0)
        return "setuid to " + std::to_string(account.uid) + " failed.";
    const std::string failure = SwitchFailure(account);
    if (!failure.empty())
        return "Switch to user " + account.name + " did not hold: " + failure + ".";
    return {};
}

void KeepCreatedFilesPrivate()
{
    // umask returns the old mask, so the second call ORs 077 into it and keeps any owner bits it
    // had. Example: started with 022, the first call returns 022 and the second sets 022|077 =
    // 077.
    const mode_t mask = ::umask(077);
    ::umask(mask | 077);
}
