// The floor for one delivery: a program that loads the same libraries as
// halvo-filter, reads the mail from standard input and stores it in a Maildir
// folder (tmp, fsync, rename into new), and does nothing else.
//   minimal_deliver FOLDER < mail
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "read_input.h"

namespace {

int Fail(const std::string& what)
{
    std::cerr << "minimal_deliver: " << what << ": " << std::strerror(errno) << std::endl;
    return 75;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: minimal_deliver FOLDER < mail" << std::endl;
        return 2;
    }
    const std::string folder = argv[1];
    std::string text;
    try {
        text = ReadWholeInput(std::cin);
    } catch (const std::exception& e) {
        std::cerr << "minimal_deliver: " << e.what() << std::endl;
        return 75;
    }

    char host[1024] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string name = std::to_string(std::time(nullptr)) + "." + std::to_string(::getpid()) + "." + host;
    const std::string tmpPath = folder + "/tmp/" + name;
    const std::string newPath = folder + "/new/" + name;

    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return Fail("open " + tmpPath);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return Fail("write " + tmpPath);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return Fail("fsync " + tmpPath);
    }
    if (::close(fd) != 0)
        return Fail("close " + tmpPath);
    if (::renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0)
        return Fail("rename " + tmpPath);
    return 0;
}
