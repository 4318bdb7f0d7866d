#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cgicc/CgiInput.h>
#include <cgicc/Cgicc.h>
#include <cgicc/HTMLClasses.h>
#include <cgicc/HTTPHTMLHeader.h>

#include "account.h"
#include "halvo.h"
#include "menu.h"
#include "pages.h"
#include "standard_fds.h"
#include "trace_log.h"

namespace {

// A page request never waits longer than this for its lock: the process runs
// as the account, so the web server cannot end it.
constexpr int LockWaitSeconds = 30;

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

bool KeptRequestVariable(const std::string& name)
{
    static const char* const Kept[] = {
        "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",    "DOCUMENT_ROOT",   "GATEWAY_INTERFACE",
        "HTTPS",           "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",
        "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_PORT",     "REMOTE_USER",     "REQUEST_METHOD",
        "REQUEST_SCHEME",  "REQUEST_URI",     "SCRIPT_FILENAME", "SCRIPT_NAME",     "SCRIPT_URI",
        "SCRIPT_URL",      "SERVER_ADDR",     "SERVER_ADMIN",    "SERVER_NAME",     "SERVER_PORT",
        "SERVER_PROTOCOL", "SERVER_SIGNATURE", "SERVER_SOFTWARE", "TZ",             "UNIQUE_ID",
    };
    if (name.compare(0, 5, "HTTP_") == 0)
        return true;
    for (const char* kept : Kept) {
        if (name == kept)
            return true;
    }
    return false;
}

// The web server's environment is the caller's to choose: before the run
// acts as an account, only the request's own variables stay, so that nothing
// (USER, HOME, a library's settings) can steer what the account's rights do.
bool KeepOnlyRequestEnvironment()
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos && KeptRequestVariable(text.substr(0, equals)))
            kept.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    if (::clearenv() != 0) {
        const int err = errno;
        std::cerr << "Can't clear the environment: " << std::strerror(err) << "." << std::endl;
        return false;
    }
    for (const auto& [name, value] : kept) {
        if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
            const int err = errno;
            std::cerr << "setenv (" << name << "): " << std::strerror(err) << std::endl;
            return false;
        }
    }
    return true;
}

// Takes on the identity of the account named by REMOTE_USER, which it fills
// in; false after the message was written.
bool TakeOnRemoteUser(const std::string& name, Account& account)
{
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
    // System accounts (mail, the web server's own, nobody) have no pages.
    if (account.uid < HALVO_WEB_MIN_UID || account.uid > HALVO_WEB_MAX_UID) {
        std::cerr << "Can't switch to user " << name << ": its user id " << account.uid
                  << " is outside the accounts served (" << HALVO_WEB_MIN_UID << " to " << HALVO_WEB_MAX_UID
                  << ")." << std::endl;
        return false;
    }
    const std::string failure = TakeOnAccount(account);
    if (!failure.empty()) {
        std::cerr << failure << std::endl;
        return false;
    }
    return true;
}

// The pages take nothing from a request body: a request of any method is
// read as a GET of its query string, and the library reads nothing from
// standard input, whatever length the request announces.
class QueryOnlyInput : public cgicc::CgiInput {
public:
    size_t read(char*, size_t) override { return 0; }
    std::string getenv(const char* name) override
    {
        if (std::strcmp(name, "REQUEST_METHOD") == 0)
            return "GET";
        if (std::strcmp(name, "CONTENT_LENGTH") == 0)
            return "0";
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }
};

// The body is never used, but it is read to its end and dropped: a CGI that
// ends with part of its request unread leaves the web server a socket closed
// with data pending, whose reset can cost the client the whole answer. Only
// as much as the request announces is read, in one small buffer.
void DiscardRequestBody()
{
    const char* length = std::getenv("CONTENT_LENGTH");
    if (length == nullptr || *length < '0' || *length > '9')
        return;
    char* end = nullptr;
    errno = 0;
    unsigned long long left = std::strtoull(length, &end, 10);
    if (errno != 0 || *end != '\0')
        return;
    char buffer[65536];
    while (left > 0) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, left < sizeof buffer ? left : sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        left -= static_cast<unsigned long long>(got);
    }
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

    KeepCreatedFilesPrivate();
    DiscardRequestBody();

    std::string homeDir;
    LockPolicy lockPolicy{std::nullopt, LockWaitSeconds};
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
    } else {
        const std::string name = remoteUser;
        if (!KeepOnlyRequestEnvironment())
            return -1;
        Account account;
        if (!TakeOnRemoteUser(name, account))
            return -1;
        homeDir = account.home;
        // The account's own lock: its filter runs, not other accounts', hold its pages.
        lockPolicy.word = account.name;
    }

    std::unique_ptr<Halvo> halvo;
    try {
        halvo = std::make_unique<Halvo>(homeDir, lockPolicy);
    } catch (const std::exception& e) {
        std::cerr << "Halvo error: " << e.what() << std::endl;
        return -1;
    }
    const std::string error = halvo->error();
    if (!error.empty()) {
        std::cerr << "Halvo error: " << error << std::endl;
        return -1;
    }

    // A stream keeps no reason for a failed write; errno holds it right after
    // the write, and later calls may replace it.
    bool pageFailed = false;
    int pageErr = 0;
    const auto notePageFailure = [&] {
        if (!std::cout && !pageFailed) {
            pageFailed = true;
            pageErr = errno;
        }
        errno = 0;
    };
    try {
        QueryOnlyInput input;
        cgicc::Cgicc cgi(&input);
        const std::string queryString = cgi.getEnvironment().getQueryString();

        errno = 0;
        std::cout << cgicc::HTTPHTMLHeader() << std::endl;
        std::cout << cgicc::html() << cgicc::head(cgicc::title("HALVO Server")) << std::endl;
        std::cout << cgicc::body() << std::endl;
        notePageFailure();

        DoLog("DEBUG:  queryString = '" + queryString + "'\n");
        errno = 0;

        // A list's page is asked for by the list's name.
        switch (Halvo::GetFileFromString(queryString)) {
        case Halvo::File::BlackList:
            DoListBlackList();
            break;
        case Halvo::File::BounceList:
            DoListBounceList();
            break;
        case Halvo::File::WhiteList:
            DoListWhiteList();
            break;
        default:
            if (queryString == "pending")
                DoPendingCommand();
            else if (queryString == "log")
                DoListLog(*halvo);
            else
                DoMainMenu(*halvo);
            break;
        }

        notePageFailure();
        std::cout << cgicc::body() << cgicc::html() << std::endl;
        notePageFailure();
        if (pageFailed) {
            std::cerr << "Can't write the page to standard output: "
                      << (pageErr != 0 ? std::strerror(pageErr) : "the stream failed") << "." << std::endl;
            return -1;
        }
    } catch (const std::exception& e) {
        std::cerr << "Caught exception: " << e.what() << std::endl;
    }
    return 0;
}
