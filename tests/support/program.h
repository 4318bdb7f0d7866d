#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_util.h"

namespace halvo_test {

// The sanitizer runtime maps much address space and opens files of its own: a
// program run under a tight memory or descriptor limit fails there first.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

struct ProgramResult {
    int status = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // standard output
    std::string err;      // standard error
};

// The ids a child drops to (as root) before exec, with no supplementary groups.
struct Identity {
    uid_t uid;
    gid_t gid;
};

// Standard input is a file or a string (held in an anonymous memory file);
// standard output and error are captured the same way, never through pipes
// that could fill up.
struct ProgramOptions {
    std::vector<std::string> args;                          // after the program name
    std::map<std::string, std::optional<std::string>> env;  // value, or nullopt to unset
    std::string input;                                      // standard input, unless inputFile is set
    std::filesystem::path inputFile;
    std::filesystem::path cwd;                              // working directory, if set
    std::optional<rlim_t> fileSizeLimit;                    // RLIMIT_FSIZE of the child
    bool ignoreFileSizeSignal = false;                      // SIGXFSZ ignored in the child
    std::optional<rlim_t> processLimit;                     // RLIMIT_NPROC of the child
    std::optional<rlim_t> descriptorLimit;                  // RLIMIT_NOFILE of the child
    std::optional<Identity> runAs;
};

// A program started without waiting for it, so that many can run at once and
// one can be killed at any moment.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const ProgramOptions& options);
    ~RunningProgram();  // kills and reaps a child nobody waited for
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid; }
    // True once the program has ended (and reaps it).
    bool Ended();
    // Waits at most `seconds`; on time-out the program is killed with SIGKILL
    // and TimedOut() is true afterwards.
    ProgramResult Wait(double seconds = 300);
    void Kill(int signal);
    bool TimedOut() const { return timedOut; }

private:
    pid_t pid = -1;
    UniqueFd outFd;
    UniqueFd errFd;
    bool reaped = false;
    bool timedOut = false;
    int wstatus = 0;
};

// Runs a program to its end; kills it after `seconds`.
ProgramResult RunProgram(const std::string& program, const ProgramOptions& options, double seconds = 300);

// A readable trace label for an argument or option list: [-m][-f]...
std::string Describe(const std::vector<std::string>& args);

}  // namespace halvo_test
