#pragma once

#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <filesystem>
#include <string>

// File helpers of the logs and the list maintenance. Appenders of the
// pending log hold an exclusive flock on its lock file while they append, and
// the report holds the same lock while it removes or rewrites the log, so
// that a line appended by an engine running under another USER (another lock
// file in /tmp) is never lost. The lock is taken on a file of its own, which
// nobody replaces: a lock on the log itself would be lost whenever the
// report replaced the log, and an appender could be sent back to reopen it
// for as long as reports kept running.

// Owns one descriptor; closes it unchecked on destruction. Moving hands the
// descriptor on, so a helper can return one.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;

    int Get() const { return fd; }
    void Reset(int newFd = -1);
    // Gives the descriptor up without closing it.
    int Release();
    // Closes and returns 0, or the errno of the failed close.
    int Close();

private:
    int fd = -1;
};

// The walk's message for a pending log that cannot be read for the reason
// `err` (none for a log that does not exist).
std::string PendingLogOpenMessage(const std::filesystem::path& path, int err);

// Writes all of `data`; 0 or the errno of the failed write. `written`, when
// given, gets how much went out.
int WriteAll(int fd, const std::string& data, std::size_t* written = nullptr);
int WriteAll(int fd, const char* data, std::size_t size, std::size_t* written = nullptr);

// Reads the whole file from the current offset; 0 or an errno.
int ReadAll(int fd, std::string& content);

// What OpenPlainFile gives for a file of another kind.
inline constexpr int NotAPlainFile = EINVAL;

// Opens `name` (relative to the folder `dirFd`, or to AT_FDCWD) for reading
// only when it is a plain file: a FIFO or a device that someone put there is
// never opened, so the caller neither blocks (with its lock held) nor stirs a
// device, and the kind is checked again on what was opened. 0, NotAPlainFile
// or the errno.
int OpenPlainFile(int dirFd, const char* name, UniqueFd& fd);

// The lock file that guards the pending log `log`: "pending.lock" beside it.
std::filesystem::path PendingLockPath(const std::filesystem::path& log);

// Takes flock(`lock`) on the pending log's lock file, making the file when it
// is missing. 0 with `fd` holding the lock; 0 with `fd` closed when the lock
// file is missing and the folder takes no new file (then nothing can replace
// the log either); or an errno.
int LockPendingLog(const std::filesystem::path& log, int lock, UniqueFd& fd);

// Appends `text` whole or not at all (a failed write is cut off again, so no
// torn line runs into the next one, unless something was appended behind it
// meanwhile) and closes `fd`, which must be open with O_APPEND; 0 or the
// first errno.
int AppendWholeAndClose(UniqueFd& fd, const std::string& text);

// Writes all of `content`, syncs and closes `fd`; 0 or the first errno.
int WriteSyncClose(UniqueFd& fd, const std::string& content);

// Replaces `path` with a file holding `content`, in one rename, keeping the
// old file's mode and owner. The new file is complete and synced before the
// rename; on failure it is removed and `path` stays as it was. 0 or an errno.
int ReplaceFileContent(const std::filesystem::path& path, const std::string& content);
