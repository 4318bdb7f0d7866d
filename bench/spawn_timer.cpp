// Times whole processes: runs each command ROUNDS times, the commands taking
// turns so that drift of the machine hits all of them alike, each run with its
// standard input read from a file and its standard output thrown away.
//   spawn_timer ROUNDS WARMUP LABEL INPUT [VAR=VALUE...] PROGRAM [ARG...] [:: LABEL INPUT ...]...
// Prints one line per command: label, median wall ms, median cpu ms (user +
// system), minimum wall ms, peak resident set size in KiB (largest over the runs).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string label;
    std::string input;
    std::vector<std::string> env;
    std::vector<std::string> argv;
    std::vector<double> wallMs;
    std::vector<double> cpuMs;
    long maxRssKiB = 0;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void ChildFail(const char* what)
{
    std::fprintf(stderr, "spawn_timer: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

// Returns false when the run failed to start or ended with a non-zero status.
bool RunOnce(Command& command, bool record)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("spawn_timer: fork");
        return false;
    }
    if (pid == 0) {
        const int in = ::open(command.input.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0)
            ChildFail(command.input.c_str());
        const int out = ::open("/dev/null", O_WRONLY);
        if (out < 0 || ::dup2(out, 1) < 0)
            ChildFail("/dev/null");
        for (const std::string& assignment : command.env)
            if (::putenv(const_cast<char*>(assignment.c_str())) != 0)
                ChildFail("putenv");
        std::vector<char*> args;
        for (const std::string& arg : command.argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execve(args[0], args.data(), environ);
        ChildFail(args[0]);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("spawn_timer: wait4");
            return false;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    if (record) {
        command.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        command.cpuMs.push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
        command.maxRssKiB = std::max(command.maxRssKiB, usage.ru_maxrss);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "spawn_timer: " << command.label << " ended with status " << status << std::endl;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::cerr << "usage: spawn_timer ROUNDS WARMUP LABEL INPUT [VAR=VALUE...] PROGRAM [ARG...] [:: ...]"
                  << std::endl;
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int warmup = std::atoi(argv[2]);
    if (rounds < 1 || warmup < 0) {
        std::cerr << "spawn_timer: ROUNDS must be at least 1, WARMUP at least 0" << std::endl;
        return 2;
    }
    std::vector<Command> commands;
    for (int i = 3; i < argc;) {
        Command command;
        if (i + 2 >= argc) {
            std::cerr << "spawn_timer: incomplete command" << std::endl;
            return 2;
        }
        command.label = argv[i++];
        command.input = argv[i++];
        for (; i < argc && std::string(argv[i]) != "::"; ++i) {
            const std::string word = argv[i];
            if (command.argv.empty() && word.find('=') != std::string::npos)
                command.env.push_back(word);
            else
                command.argv.push_back(word);
        }
        if (command.argv.empty()) {
            std::cerr << "spawn_timer: no program for " << command.label << std::endl;
            return 2;
        }
        commands.push_back(command);
        ++i;  // past "::"
    }

    for (int round = 0; round < warmup + rounds; ++round)
        for (Command& command : commands)
            if (!RunOnce(command, round >= warmup))
                return 1;

    for (const Command& command : commands) {
        std::printf("%s %.3f %.3f %.3f %ld\n", command.label.c_str(), Median(command.wallMs),
                    Median(command.cpuMs), *std::min_element(command.wallMs.begin(), command.wallMs.end()),
                    command.maxRssKiB);
    }
    return 0;
}
