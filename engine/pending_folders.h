#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "file_util.h"

// The names of one folder, read whole once, looked up by name prefix.
class FolderNames {
public:
    // Reads the folder, replacing what was known; 0 or the errno of the failed
    // open or read. A folder that does not exist holds no names.
    int Read(const std::filesystem::path& folder);
    // The same for a folder already open.
    int Read(UniqueFd folder);

    // The folder as opened by the last Read; -1 when it did not exist.
    int Fd() const;

    // The name that is `entry`, else the first name in listing order that
    // starts with it; nullptr when no name does. The pointer lasts until the
    // next change.
    const std::string* Find(const std::string& entry);

    // A name that appeared since the read comes last in listing order.
    void Add(const std::string& name);
    void Remove(const std::string& name);

    bool SameNames(const FolderNames& other) const;

private:
    struct DirCloser {
        void operator()(DIR* dir) const;
    };
    std::unique_ptr<DIR, DirCloser> dir;
    std::map<std::string, std::uint64_t> names;  // name: position in the listing
    std::uint64_t next = 0;
    std::unordered_map<std::string, std::string> firstListed;  // prefix: its first-listed name
};

// The mail folders "new" and "cur" of ".Pending" as the report sees them:
// each read once, when first needed, and kept current from then on through
// the kernel's notices of names made, removed and moved in them, so that a
// mail a mail reader moves or flags during a long report is still found,
// at a cost per entry that does not grow with the folders. Where no notices
// can be had, each refresh reads the folders again.
class PendingFolders {
public:
    static constexpr std::size_t New = 0;
    static constexpr std::size_t Cur = 1;

    explicit PendingFolders(const std::filesystem::path& pending);

    const std::filesystem::path& Path(std::size_t folder) const { return folders[folder].path; }

    // Reads `folder` unless it was; 0 or the errno of its read.
    int Ensure(std::size_t folder);

    FolderNames& Names(std::size_t folder) { return folders[folder].names; }

    // Brings every folder read so far up to date, after any rename in
    // progress in either of them has ended. `settled` tells whether the
    // names were then those of the folders at one moment during the call;
    // not so while renames keep crossing every look. `distrustNotices` reads
    // every folder again whatever the notices said: for a name the view held
    // that had gone without a notice (another host's changes on a network
    // file system give none). 0, or the errno of a folder that could not be
    // read again, with `failed` naming it.
    int Refresh(bool& settled, std::size_t& failed, bool distrustNotices);

private:
    struct Folder {
        std::filesystem::path path;
        FolderNames names;
        bool read = false;
        int watch = -1;        // the notice watch, or -1: read again at every refresh
        bool stale = false;    // notices were lost: read again at the next refresh
        UniqueFd barrier;      // the folder, for waiting out renames in it
        // Without notices: the folder as it was when last read, and whether
        // its last change of names (its mtime) was long enough before that
        // read that any later change shows in its times.
        struct stat before {};
        bool settled = false;
    };

    static constexpr int MostRounds = 8;

    int Load(Folder& folder);
    // Without notices: whether the folder may have changed since its read.
    static bool MayHaveChanged(const Folder& folder);
    // Applies the notices that have arrived; the number of renames whose
    // leaving was seen and whose arrival was not, or -1 when they cannot be
    // read.
    int TakeNotices();
    void WaitOutRenames();

    Folder folders[2];
    UniqueFd notices;
    bool noticesTried = false;
};
