#include "pending_folders.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <utility>

#include "starts_with.h"

namespace fs = std::filesystem;

namespace {

// What changes the names of a folder, and the folder's own end.
constexpr std::uint32_t WatchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

void FolderNames::DirCloser::operator()(DIR* dir) const
{
    (void)::closedir(dir);  // read-only: nothing to lose
}

int FolderNames::Read(const fs::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int err = errno;
        *this = FolderNames();
        return err == ENOENT ? 0 : err;
    }
    return Read(std::move(fd));
}

int FolderNames::Read(UniqueFd folder)
{
    *this = FolderNames();
    dir.reset(::fdopendir(folder.Get()));
    if (!dir)
        return errno;
    folder.Release();  // the stream owns it now
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace(name, next++);
    }
    return 0;
}

int FolderNames::Fd() const
{
    return dir ? ::dirfd(dir.get()) : -1;
}

const std::string* FolderNames::Find(const std::string& entry)
{
    const auto first = names.lower_bound(entry);
    if (first == names.end() || !StartsWith(first->first, entry))
        return nullptr;
    // An exact name is the one the filter stored under that entry.
    if (first->first == entry)
        return &first->first;
    // Names with the prefix lie side by side in byte order; the result is
    // kept, so an entry repeated in the log does not walk them again.
    const auto known = firstListed.find(entry);
    if (known != firstListed.end())
        return &names.find(known->second)->first;
    auto best = first;
    for (auto it = first; it != names.end() && StartsWith(it->first, entry); ++it) {
        if (it->second < best->second)
            best = it;
    }
    firstListed.emplace(entry, best->first);
    return &best->first;
}

void FolderNames::Add(const std::string& name)
{
    // Listed after every known name, it changes no first-listed result.
    names.emplace(name, next++);
}

void FolderNames::Remove(const std::string& name)
{
    if (names.erase(name) != 0)
        firstListed.clear();
}

bool FolderNames::SameNames(const FolderNames& other) const
{
    if (names.size() != other.names.size())
        return false;
    for (auto a = names.begin(), b = other.names.begin(); a != names.end(); ++a, ++b) {
        if (a->first != b->first)
            return false;
    }
    return true;
}

PendingFolders::PendingFolders(const fs::path& pending)
{
    folders[New].path = pending / "new";
    folders[Cur].path = pending / "cur";
}

int PendingFolders::Ensure(std::size_t folder)
{
    Folder& f = folders[folder];
    if (f.read)
        return 0;
    if (!noticesTried) {
        noticesTried = true;
        // Without notices (no instance left for the account) a refresh reads
        // the folders again: slower, never wrong.
        notices.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    const int err = Load(f);
    if (err == 0)
        f.read = true;
    return err;
}

// Watches the folder before reading it, so that no change after the read
// goes unnoticed.
int PendingFolders::Load(Folder& folder)
{
    folder.stale = false;
    folder.settled = false;
    folder.watch = -1;
    folder.barrier.Reset();
    UniqueFd fd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int err = errno;
        folder.names = FolderNames();
        return err == ENOENT ? 0 : err;  // a missing folder holds no mail
    }
    if (notices.Get() >= 0) {
        folder.watch = ::inotify_add_watch(notices.Get(), folder.path.c_str(), WatchedChanges);
        // A folder replaced between the open and the watch is read again.
        struct stat opened {}, watched {};
        if (folder.watch >= 0 && (::fstat(fd.Get(), &opened) != 0 || ::stat(folder.path.c_str(), &watched) != 0 ||
                                  opened.st_dev != watched.st_dev || opened.st_ino != watched.st_ino))
            folder.stale = true;
    }
    // Unwatched, the folder's times are taken before it is read: a change
    // during the read shows as a change after it.
    if (folder.watch < 0 && ::fstat(fd.Get(), &folder.before) == 0) {
        timespec now {};
        // Times of changes come from the coarse clock; a second covers its
        // tick and file systems that keep whole seconds.
        folder.settled = ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         now.tv_sec > folder.before.st_mtim.tv_sec + 1;
    }
    folder.barrier.Reset(::openat(fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Kept at the folder's end, where reading it costs only the wait.
    if (folder.barrier.Get() >= 0 && ::lseek(folder.barrier.Get(), 0, SEEK_END) < 0) {
        char buffer[32 * 1024];
        while (::getdents64(folder.barrier.Get(), buffer, sizeof buffer) > 0) {
        }
    }
    return folder.names.Read(std::move(fd));
}

int PendingFolders::TakeNotices()
{
    alignas(inotify_event) char buffer[64 * 1024];
    // Renames seen leaving a folder whose arrival has not been seen yet.
    std::unordered_set<std::uint32_t> halfSeen;
    for (;;) {
        const ssize_t got = ::read(notices.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return static_cast<int>(halfSeen.size());
        if (got <= 0)
            return -1;
        for (const char* p = buffer; p < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (Folder& folder : folders)
                    folder.stale = true;
                continue;
            }
            if (event->mask & IN_MOVED_FROM)
                halfSeen.insert(event->cookie);
            else if (event->mask & IN_MOVED_TO)
                halfSeen.erase(event->cookie);
            for (Folder& folder : folders) {
                if (!folder.read || folder.watch != event->wd)
                    continue;
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    folder.stale = true;
                } else if (event->len > 0) {
                    const std::string name(event->name);
                    if (event->mask & (IN_CREATE | IN_MOVED_TO))
                        folder.names.Add(name);
                    else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                        folder.names.Remove(name);
                }
            }
        }
    }
}

// A rename holds both folders it touches until its notices are given, and
// reading a folder waits for that hold: a mail caught between its old name
// and its new one is then at its new one, and both notices have arrived.
void PendingFolders::WaitOutRenames()
{
    char buffer[1024];
    for (Folder& folder : folders) {
        if (folder.barrier.Get() >= 0)
            (void)::getdents64(folder.barrier.Get(), buffer, sizeof buffer);  // only its wait counts
    }
}

bool PendingFolders::MayHaveChanged(const Folder& folder)
{
    struct stat now {};
    if (!folder.settled || ::stat(folder.path.c_str(), &now) != 0)
        return true;
    const struct stat& then = folder.before;
    return now.st_dev != then.st_dev || now.st_ino != then.st_ino ||
           now.st_mtim.tv_sec != then.st_mtim.tv_sec || now.st_mtim.tv_nsec != then.st_mtim.tv_nsec ||
           now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
}

int PendingFolders::Refresh(bool& settled, std::size_t& failed, bool distrustNotices)
{
    settled = false;
    for (Folder& folder : folders)
        folder.stale = folder.stale || distrustNotices;
    for (int round = 0; round < MostRounds; ++round) {
        WaitOutRenames();
        bool calm = true;
        if (notices.Get() >= 0) {
            const int halfSeen = TakeNotices();
            if (halfSeen < 0) {
                // Notices that cannot be read are notices lost.
                notices.Reset();
                for (Folder& folder : folders)
                    folder.watch = -1;
                calm = false;
            } else if (halfSeen > 0) {
                calm = false;  // a rename between the two reads: look again once it has ended
            }
        }
        for (std::size_t i = 0; i < 2; ++i) {
            Folder& folder = folders[i];
            if (!folder.read || (folder.watch >= 0 && !folder.stale))
                continue;
            // Unwatched and quiet since it was read: its times would show a change.
            if (folder.watch < 0 && !folder.stale && round == 0 && !MayHaveChanged(folder))
                continue;
            FolderNames before = std::move(folder.names);
            if (const int err = Load(folder); err != 0) {
                failed = i;
                return err;
            }
            // A watched folder read again is settled by the notices that
            // follow; an unwatched one by a second reading that agrees.
            if (folder.watch >= 0 || round == 0 || !folder.names.SameNames(before))
                calm = false;
        }
        if (calm) {
            settled = true;
            return 0;
        }
    }
    return 0;
}
