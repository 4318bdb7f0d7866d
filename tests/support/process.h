#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo_test {

struct ProcessResult {
    int status = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // standard output
    std::string err;      // standard error
};

struct ProcessOptions {
    std::vector<std::string> args;                          // after the program name
    std::map<std::string, std::optional<std::string>> env;  // value, or nullopt to unset
    bool clearEnv = false;                                  // start from an empty environment
    std::string input;                                      // standard input
    std::string cwd;                                        // working directory, if set
};

// The environment a child gets: ours (unless cleared) changed by `env`.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& env,
                                          bool clearEnv);

// Pointers to the strings, then a null pointer: an argv or envp for exec.
std::vector<char*> NullTerminated(std::vector<std::string>& strings);

// Runs a program and collects its exit status and output.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

}  // namespace halvo_test
