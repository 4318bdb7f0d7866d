#include "halvo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "address_lists.h"
#include "file_util.h"
#include "quote.h"

namespace fs = std::filesystem;

// Failures while writing a list are reported through the error text; the
// results keep their one meaning: false only for a list value that the
// operation does not take. A rename of a complete new list that fails is
// raised as the file-system library's error.

namespace {

bool IsList(const Halvo::File& list)
{
    return FindAddressList(list) != nullptr;
}

std::string WriteFailure(const std::string& what, const fs::path& path, int err)
{
    return "Can't " + what + " file '" + QuotePath(path) + "': " + std::strerror(err) + ".";
}

// Entries compare as whole lines of text, never as patterns.
bool HoldsEntry(Halvo& engine, const Halvo::File& list, const std::string& entry)
{
    bool found = false;
    engine.ForEachEntryInList(list, [&](const std::string& line) {
        found = line == entry;
        return found;
    });
    return found;
}

}  // namespace

bool Halvo::DoList(const File& list, std::ostream& output)
{
    if (list == File::None) {
        std::cerr << "Error: Unknown list name." << std::endl;
        return false;
    }
    ForEachEntryInList(list, [&output](const std::string& line) {
        output << line << std::endl;
        return false;
    });
    return true;
}

bool Halvo::DoAddToList(const File& list, const std::string& entry)
{
    if (!IsList(list))
        return false;

    if (HoldsEntry(*this, list, entry))
        return true;

    const fs::path path = GetPathFromFile(list);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        errorText = WriteFailure("append to", path, errno);
        return true;
    }

    // A last line without its line feed gets one, so that the new entry does
    // not run on from it.
    std::string text = entry + "\n";
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        errorText = WriteFailure("append to", path, errno);
        return true;
    }
    if (info.st_size > 0) {
        char last = '\n';
        const ssize_t got = ::pread(fd.Get(), &last, 1, info.st_size - 1);
        if (got != 1) {
            errorText = WriteFailure("append to", path, got < 0 ? errno : EIO);
            return true;
        }
        if (last != '\n')
            text.insert(0, 1, '\n');
    }

    const int err = AppendWholeAndClose(fd, text);
    if (err != 0)
        errorText = WriteFailure("append to", path, err);
    return true;
}

bool Halvo::DoDeleteFromList(const File& list, const std::string& entry)
{
    if (!IsList(list))
        return false;

    if (!HoldsEntry(*this, list, entry))
        return true;

    // The kept lines are gathered first. A second walk that finds the entry no
    // more (the list could not be read again, or changed meanwhile) writes
    // nothing, so an unreadable list never becomes an empty one.
    std::string kept;
    bool removed = false;
    std::uintmax_t walked = 0;
    ForEachEntryInList(list, [&](const std::string& line) {
        walked += line.size() + 1;
        if (line == entry) {
            removed = true;
        } else {
            kept += line;
            kept += '\n';
        }
        return false;
    });
    if (!removed)
        return true;

    // The walk ends silently at a read error; what it did not see must not be
    // dropped from the list.
    const fs::path path = GetPathFromFile(list);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        errorText = WriteFailure("read", path, errno);
        return true;
    }
    if (walked < static_cast<std::uintmax_t>(info.st_size)) {
        errorText = WriteFailure("read", path, EIO);
        return true;
    }
    fs::path newPath = path;
    newPath += ".new";

    // Emptied when left over from an earlier run, so its old content never
    // reaches the list.
    UniqueFd fd(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        errorText = WriteFailure("write", newPath, errno);
        return true;
    }
    const int err = WriteSyncClose(fd, kept);
    if (err != 0) {
        (void)::unlink(newPath.c_str());  // best effort: the list itself is untouched
        errorText = WriteFailure("write", newPath, err);
        return true;
    }

    fs::rename(newPath, path);
    return true;
}
