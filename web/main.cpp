#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <cgicc/Cgicc.h>
#include <cgicc/HTMLClasses.h>
#include <cgicc/HTTPHTMLHeader.h>

#include "halvo.h"
#include "menu.h"
#include "pages.h"
#include "standard_fds.h"
#include "trace_log.h"

namespace {

// An account copied out of the password database's static buffer, which the
// group calls may overwrite.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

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

// Installed setuid root, the program would let any local account name any
// other account; only the web server, which has authenticated the request,
// may do so.
bool CallerMayChooseAccount()
{
    const uid_t caller = ::getuid();
    if (caller == 0)
        return true;
    Account server;
    return LookUpAccount(HALVO_WEB_SERVER_USER, server) && server.uid == caller;
}

// Real, effective and saved ids must all be the account's, with no way back
// to root.
bool SwitchHolds(const Account& account)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0)
        return false;
    if (ruid != account.uid || euid != account.uid || suid != account.uid)
        return false;
    if (rgid != account.gid || egid != account.gid || sgid != account.gid)
        return false;
    return ::setuid(0) != 0;
}

// Takes on the identity of the account named by REMOTE_USER and gives its
// home directory; false after the message was written.
bool TakeOnAccount(const std::string& name, std::string& homeDir)
{
    Account account;
    if (!LookUpAccount(name, account)) {
        std::cerr << "Can't find user: " << name << std::endl;
        return false;
    }
    if (::geteuid() != 0) {
        std::cerr << "Can't switch user since we are not running as root user." << std::endl
                  << "UID: " << ::getuid() << ", EUID: " << ::geteuid() << std::endl
                  << "GID: " << ::getgid() << ", EGID: " << ::getegid() << std::endl;
        return false;
    }
    if (!CallerMayChooseAccount()) {
        std::cerr << "Can't switch user: the caller (UID: " << ::getuid()
                  << ") is not the web server account " << HALVO_WEB_SERVER_USER << "." << std::endl;
        return false;
    }
    if (account.uid == 0) {
        std::cerr << "Can't switch to user " << name << ": it has user id 0." << std::endl;
        return false;
    }
    if (::initgroups(account.name.c_str(), account.gid) != 0) {
        const int err = errno;
        std::cerr << "initgroups for user " << name << " failed: " << std::strerror(err) << std::endl;
        return false;
    }
    if (::setgid(account.gid) != 0) {
        std::cerr << "setgid to " << account.gid << " failed." << std::endl;
        return false;
    }
    if (::setuid(account.uid) != 0) {
        std::cerr << "setuid to " << account.uid << " failed." << std::endl;
        return false;
    }
    if (!SwitchHolds(account)) {
        std::cerr << "Switch to user " << name << " did not hold." << std::endl;
        return false;
    }
    homeDir = account.home;
    return true;
}

// Without REMOTE_USER the caller is served under its own identity: a setuid
// run must not lend its rights to a HOME that the caller chose.
bool DropToCaller()
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::geteuid() == uid && ::getegid() == gid)
        return true;
    if (::setresgid(gid, gid, gid) != 0) {
        const int err = errno;
        std::cerr << "Can't drop the group id to " << gid << ": " << std::strerror(err) << std::endl;
        return false;
    }
    if (::setresuid(uid, uid, uid) != 0) {
        const int err = errno;
        std::cerr << "Can't drop the user id to " << uid << ": " << std::strerror(err) << std::endl;
        return false;
    }
    return true;
}

}  // namespace

void Usage()
{
    std::cout << "Usage: halvo-server [ ( -h | --help ] [ ( -v | --version ) ]" << std::endl;
}

int main()
{
    if (!OpenClosedStandardDescriptors())
        return -1;

    std::string homeDir;
    const char* remoteUser = std::getenv("REMOTE_USER");
    if (remoteUser == nullptr) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            std::cerr << "No HOME environment variable." << std::endl;
            return -1;
        }
        homeDir = home;
        if (!DropToCaller())
            return -1;
    } else if (!TakeOnAccount(remoteUser, homeDir)) {
        return -1;
    }

    std::unique_ptr<Halvo> halvo;
    try {
        halvo = std::make_unique<Halvo>(homeDir);
    } catch (const std::exception& e) {
        std::cerr << "Halvo error: " << e.what() << std::endl;
        return -1;
    }
    const std::string error = halvo->error();
    if (!error.empty()) {
        std::cerr << "Halvo error: " << error << std::endl;
        return -1;
    }

    try {
        cgicc::Cgicc cgi;
        const std::string queryString = cgi.getEnvironment().getQueryString();

        std::cout << cgicc::HTTPHTMLHeader() << std::endl;
        std::cout << cgicc::html() << cgicc::head(cgicc::title("HALVO Server")) << std::endl;
        std::cout << cgicc::body() << std::endl;

        DoLog("DEBUG:  queryString = '" + queryString + "'\n");

        if (queryString == "blacklist")
            DoListBlackList();
        else if (queryString == "bouncelist")
            DoListBounceList();
        else if (queryString == "pending")
            DoPendingCommand();
        else if (queryString == "log")
            DoListLog(*halvo);
        else if (queryString == "whitelist")
            DoListWhiteList();
        else
            DoMainMenu(*halvo);

        std::cout << cgicc::body() << cgicc::html() << std::endl;
        if (!std::cout) {
            std::cerr << "Can't write the page to standard output." << std::endl;
            return -1;
        }
    } catch (const std::exception& e) {
        std::cerr << "Caught exception: " << e.what() << std::endl;
    }
    return 0;
}
