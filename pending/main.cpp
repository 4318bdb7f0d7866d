/*
 * Reports an account's pending log on standard output. Run reads the options, takes the home
 * directory either from a named user's account or from HOME, and builds a Halvo engine whose lock
 * waits up to LockWaitSeconds. It then passes the chosen fields and the -n flag to
 * DoListPendingLog. main first makes sure the standard descriptors are open and that created files
 * stay private, then reports any exception that escapes Run, whose engine and lock are gone by
 * then.
 */
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "account.h"
#include "halvo.h"
#include "standard_fds.h"

namespace {

// A report does not wait for ever on a lock file that another account keeps locked.
constexpr int LockWaitSeconds = 60;

}  // namespace

// The fields reported when no field option is given.
const std::vector<std::string> DefaultOptionMap = {"-m", "-f", "-s", "-d"};

// Prints to standard error; -h shows it and ends with 0, an unknown argument shows it and ends
// with -1.
void Usage()
{
    std::cerr << "Usage: halvo-pending [-n] [ user ]\n"
                 "  where:\n"
                 "    user = user login.\n"
                 "    -d = Date field.\n"
                 "    -f = From field.\n"
                 "    -h = Help.\n"
                 "    -i = Message-Id field.\n"
                 "    -m = Mail file.\n"
                 "    -n = Don't delete pending log after output.\n"
                 "    -r = Return-Path field.\n"
                 "    -s = Subject field.\n"
                 "    -v, --version = Version.\n"
                 "\n"
                 "  default = -m -f -s -d"
              << std::endl;
}

namespace {

// Returns the exit status: 0 after help or version, -1 (255 to the shell) on any setup failure,
// otherwise DoListPendingLog's result.
int Run(int argc, char** argv)
{
    std::vector<std::string> options;
    bool keepLog = false;
    std::string login;

    // Field options keep their order and repeats, so "-s -f -s" asks for three fields in that
    // order. The first non-empty other word is the login; a second one, or an empty argument, is
    // an error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-d" || arg == "-f") {
            options.push_back(arg);
        } else if (arg == "-h") {
            Usage();
            return 0;
        } else if (arg == "-i" || arg == "-m") {
            options.push_back(arg);
        } else if (arg == "-n") {
            keepLog = true;
        } else if (arg == "-r" || arg == "-s") {
            options.push_back(arg);
        } else if (arg == "-v" || arg == "--version") {
            std::cout << "Version: " << HalvoVersion << std::endl;
            return 0;
        } else if (!arg.empty() && login.empty()) {
            login = arg;
        } else {
            std::cerr << "Unknown argument: " << arg << std::endl;
            Usage();
            return -1;
        }
    }

    // Any single field option replaces the whole default set, so "-i" alone reports only the
    // Message-Id.
    if (options.empty())
        options = DefaultOptionMap;

    std::string home;
    bool haveHome = false;
    // word stays nullopt unless root takes on another account below.
    LockPolicy lockPolicy{std::nullopt, LockWaitSeconds};
    // A named login takes its home from the account lookup, not from HOME.
    if (!login.empty()) {
        Account account;
        if (!LookUpAccount(login, account)) {
            std::cerr << "Can't find user: " << login << std::endl;
            return -1;
        }
        // Root reporting for an account acts as that account: it reads only
        // what the account may read and creates only what the account owns.
        if (::geteuid() == 0 && account.uid != 0) {
            const std::string failure = TakeOnAccount(account);
            if (!failure.empty()) {
                std::cerr << failure << std::endl;
                return -1;
            }
            // The account's name goes into the lock policy only after root has become that
            // account.
            lockPolicy.word = account.name;
        }
        home = account.home;
        haveHome = true;
    } else if (const char* value = std::getenv("HOME")) {
        home = value;
        haveHome = true;
    }
    if (!haveHome) {
        std::cerr << "No HOME environment variable." << std::endl;
        return -1;
    }

    Halvo halvo(home, lockPolicy);
    const std::string error = halvo.error();
    if (!error.empty()) {
        std::cerr << "Halvo error: " << error << std::endl;
        return -1;
    }
    // A non-zero result leaves its reason in the engine's error text, which is printed next.
    const int result = halvo.DoListPendingLog(options, keepLog, std::cout);
    if (result != 0)
        std::cerr << "Halvo error: " << halvo.error() << std::endl;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    // Ends with -1 before any option is read when the standard descriptors cannot be opened.
    if (!OpenClosedStandardDescriptors())
        return -1;
    KeepCreatedFilesPrivate();
    // The engine lives inside Run, so it is destroyed (and the lock released)
    // before an escaping exception is reported here.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Halvo error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Halvo error: unknown exception" << std::endl;
    }
    return -1;
}
