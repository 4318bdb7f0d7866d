#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "account.h"
#include "halvo.h"
#include "standard_fds.h"

namespace {

// A delivery process of the mail host waits meanwhile; after this the mail
// stays queued and is tried again.
constexpr int LockWaitSeconds = 60;

}  // namespace

void Usage()
{
    std::cerr << "Usage: halvo-filter [-d] [-n] [-v | --version]" << std::endl;
    std::cerr << "  with mail message as standard input." << std::endl;
    std::cerr << "  where -d = Log results to display." << std::endl;
    std::cerr << "        -n = No delivery to folder." << std::endl;
    std::cerr << "        -v, --version = Print the version." << std::endl;
}

namespace {

MailOutcome Run(int argc, char* argv[])
{
    // Nothing to read a mail from: the delivery chain keeps it.
    if (!OpenClosedStandardDescriptors())
        return MailOutcome::NotStarted;
    KeepCreatedFilesPrivate();

    // Unsynchronised streams read standard input through a file buffer, which
    // reports a read error instead of taking it for the end of the mail.
    std::ios::sync_with_stdio(false);

    bool logToDisplay = false;
    bool noDelivery = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-d") {
            logToDisplay = true;
        } else if (argument == "-n") {
            noDelivery = true;
        } else if (argument == "-v" || argument == "--version") {
            std::cout << "Version: " << HalvoVersion << std::endl;
            return MailOutcome::VersionShown;
        } else {
            std::cerr << "Unknown argument: " << argument << std::endl;
            Usage();
            return MailOutcome::UsageError;
        }
    }

    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        std::cerr << "No HOME environment variable." << std::endl;
        return MailOutcome::NoHome;
    }

    // The engine, and with it the lock, is gone before a handler runs.
    try {
        Halvo engine(home, LockPolicy{std::nullopt, LockWaitSeconds});
        const std::string failure = engine.error();
        if (!failure.empty()) {
            std::cerr << "Halvo error: " << failure << std::endl;
            return MailOutcome::NotStarted;
        }
        const MailOutcome outcome = engine.JudgeMail(std::cin, noDelivery, logToDisplay);
        if (outcome == MailOutcome::NotStored || outcome == MailOutcome::StoredNotListed)
            std::cerr << "Halvo error: " << engine.error() << std::endl;
        return outcome;
    } catch (const std::exception& e) {
        std::cerr << "Halvo error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Halvo error: unknown exception" << std::endl;
    }
    return MailOutcome::NotStarted;
}

}  // namespace

int main(int argc, char* argv[])
{
    // A file-size limit set by the delivery chain must surface as a write
    // error (and status 75), not as a kill by SIGXFSZ halfway through a write.
    ::signal(SIGXFSZ, SIG_IGN);
    return ExitStatus(Run(argc, argv));
}
