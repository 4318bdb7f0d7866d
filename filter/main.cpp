#include <signal.h>
#include <sysexits.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "account.h"
#include "halvo.h"
#include "standard_fds.h"

namespace {

constexpr double Version = 0.2;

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

int main(int argc, char* argv[])
{
    // A file-size limit set by the delivery chain must surface as a write
    // error (and status 75), not as a kill by SIGXFSZ halfway through a write.
    ::signal(SIGXFSZ, SIG_IGN);

    // Nothing to read a mail from: the delivery chain keeps it.
    if (!OpenClosedStandardDescriptors())
        return EX_TEMPFAIL;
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
            std::cout << "Version: " << Version << std::endl;
            return 0;
        } else {
            std::cerr << "Unknown argument: " << argument << std::endl;
            Usage();
            return -1;
        }
    }

    // From here on only the sender or the user's lists bounce a mail (-1,
    // from ProcessMail); a set-up that cannot take the mail now keeps it
    // with the delivery chain (EX_TEMPFAIL), which tries it again.
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        std::cerr << "No HOME environment variable." << std::endl;
        return EX_TEMPFAIL;
    }

    // The engine, and with it the lock, is gone before a handler runs.
    try {
        Halvo engine(home, LockPolicy{std::nullopt, LockWaitSeconds});
        const std::string failure = engine.error();
        if (!failure.empty()) {
            std::cerr << "Halvo error: " << failure << std::endl;
            return EX_TEMPFAIL;
        }

        int result = engine.ProcessMail(std::cin, noDelivery, logToDisplay);
        const std::string deliveryFailure = engine.error();
        if (result == 0 && !deliveryFailure.empty()) {
            std::cerr << "Halvo error: " << deliveryFailure << std::endl;
            // A deferred mail that was stored but not listed must not be stored twice.
            if (engine.GetDeliveredFileName().empty())
                result = EX_TEMPFAIL;
        }
        return result;
    } catch (const std::exception& e) {
        std::cerr << "Halvo error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Halvo error: unknown exception" << std::endl;
    }
    return EX_TEMPFAIL;
}
