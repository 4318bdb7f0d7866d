#pragma once

// Runs test code in a forked process: an engine changes the working
// directory, takes a lock for the whole process and reads USER, and a child
// may give up root or take a file-size limit without touching the test.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "file_util.h"

namespace halvo_test {

struct ChildOptions {
    // As root: `tree` is handed to the account "nobody" and the child takes
    // on its identity, so that permission checks apply; ignored otherwise.
    bool unprivileged = false;
    std::filesystem::path tree;
    // When not 0, caps the size of files the child may write (SIGXFSZ ignored).
    rlim_t fileSizeLimit = 0;
};

// A forked process running `body`, with a message pipe each way. An exception
// in the body is sent as "exception: ..." and ends the child with status 2.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<void(ForkedChild&)>& body, const ChildOptions& options = {});
    ~ForkedChild();  // kills and reaps a child nobody waited for
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Child side: one message to the parent.
    void Send(const std::string& text);
    // Child side: blocks until the parent calls Release.
    void AwaitParent();

    // Parent side: the next message, or nothing when none comes in time or
    // the child has ended.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Release();
    // Exit status, or 128 + signal; a child still running after `timeout`
    // is killed, so that a hung engine fails the test instead of hanging it.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    // Messages go up from the child, the release comes down from the parent.
    UniqueFd upRead, upWrite;
    UniqueFd downRead, downWrite;
    pid_t pid = -1;
    int exitStatus = -1;
};

// Runs `body` in a forked child and returns what failed: the text the body
// returns, its exception, or how the child ended; empty when all went well.
// A body still running after `timeout` is killed and reported as hung.
std::string InChild(const std::function<std::string()>& body, const ChildOptions& options = {},
                    std::chrono::milliseconds timeout = std::chrono::minutes(5));

// Child side: as root, hands `tree` to the given account and takes on its
// identity, so that permission checks apply; a no-op for other users.
void BecomeAccount(const std::filesystem::path& tree, uid_t uid = 65534, gid_t gid = 65534);

}  // namespace halvo_test
