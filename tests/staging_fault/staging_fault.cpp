// Linked only into halvo-filter-staging-fault (never into the installed
// programs), with -Wl,--wrap=mkdir. When HALVO_TEST_STAGING_ERRNO holds an
// errno number, every mkdir of a directory in $HOME other than ".halvo" and
// "Maildir" themselves (that is, of a staging directory of the first run)
// fails with it, as on a home with no space left or an I/O error, while the
// final names could still be made.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int __real_mkdir(const char* path, mode_t mode);

extern "C" int __wrap_mkdir(const char* path, mode_t mode)
{
    const char* wanted = std::getenv("HALVO_TEST_STAGING_ERRNO");
    const char* home = std::getenv("HOME");
    if (wanted != nullptr && home != nullptr) {
        const std::string text = path;
        const std::size_t slash = text.find_last_of('/');
        const std::string parent = slash == std::string::npos ? std::string(".") : text.substr(0, slash);
        const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
        if (parent == home && name != ".halvo" && name != "Maildir") {
            errno = std::atoi(wanted);
            return -1;
        }
    }
    return __real_mkdir(path, mode);
}
