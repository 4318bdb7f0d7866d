#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace halvo_test {

// A child started without waiting for it, so that many can run at once and
// one can be killed at any moment. Standard input is a file or a string (held
// in an anonymous memory file); standard output and error are captured the
// same way, never through pipes that could fill up.
struct SpawnOptions {
    std::vector<std::string> args;                          // after the program name
    std::map<std::string, std::optional<std::string>> env;  // value, or nullopt to unset
    std::string input;                                      // standard input, unless inputFile is set
    std::filesystem::path inputFile;
    std::optional<rlim_t> fileSizeLimit;                    // RLIMIT_FSIZE of the child
    bool ignoreFileSizeSignal = false;                      // SIGXFSZ ignored in the child
    std::optional<rlim_t> processLimit;                     // RLIMIT_NPROC of the child
    std::optional<uid_t> runAs;                             // user and group id the child drops to (as root)
};

class Child {
public:
    Child(const std::string& program, const SpawnOptions& options);
    ~Child();  // kills and reaps a child nobody waited for
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid; }
    // True once the child has ended (and reaps it).
    bool Ended();
    // Waits at most `seconds`; on time-out the child is killed with SIGKILL and
    // TimedOut() is true afterwards.
    ProcessResult Wait(double seconds);
    void Kill(int signal);
    bool TimedOut() const { return timedOut; }

private:
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool reaped = false;
    bool timedOut = false;
    int wstatus = 0;
};

// Runs a program to its end; kills it after `seconds`.
ProcessResult RunChild(const std::string& program, const SpawnOptions& options, double seconds = 300);

}  // namespace halvo_test
