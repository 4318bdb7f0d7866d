#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_util.h"

// A program started with standard input, output or error closed would hand
// that number to the next file it opens (the lock file, a list, a mail) and
// then read its mail from, or write its report into, that file. Each closed
// one gets /dev/null opened the wrong way round, so that reading standard
// input or writing standard output fails and is reported as a failure.
// False when a stand-in could not be put in place.
inline bool OpenClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken, and the ones below are open.
        UniqueFd standIn(::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY));
        if (standIn.Get() != fd)
            return false;
        standIn.Release();  // it stays open as the standard descriptor
    }
    return true;
}
