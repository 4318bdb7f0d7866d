#include "halvo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ascii_case.h"
#include "file_util.h"
#include "pending_folders.h"
#include "quote.h"
#include "starts_with.h"

namespace fs = std::filesystem;

namespace {

// The header values of one deferred mail.
struct HeaderValues {
    std::string date;
    std::string from;
    std::string messageId;
    std::string returnPath;
    std::string subject;
};

// A header line whose field name (the text before its colon, blanks before
// the colon left out) is `name`, letter case aside, sets `value` to what
// follows the first `cut` characters (the name and, normally, ": ").
struct HeaderField {
    const char* name;
    std::size_t cut;
    std::string HeaderValues::*value;
};

const HeaderField HeaderFields[] = {
    {"date", 6, &HeaderValues::date},
    {"from", 6, &HeaderValues::from},
    {"message-id", 12, &HeaderValues::messageId},
    {"return-path", 13, &HeaderValues::returnPath},
    {"subject", 9, &HeaderValues::subject},
};

// Takes one header line into `values`. A longer name that begins with one of
// them ("From-Note:", "Dateline:") is another field and sets nothing.
void TakeHeaderLine(const std::string& line, HeaderValues& values)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    std::size_t nameEnd = colon;
    while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t'))
        --nameEnd;
    const std::string name = line.substr(0, nameEnd);
    for (const HeaderField& field : HeaderFields) {
        if (SameIgnoringAsciiCase(name, field.name)) {
            // A line shorter than its cut ("Date:" alone) has no value.
            values.*field.value = line.size() > field.cut ? line.substr(field.cut) : std::string();
            return;
        }
    }
}

// Reads the header up to the first empty line (or the end of the file)
// through `fd`. Lines end at a line feed only: a "\r" before it stays part of
// the line. 0 or the errno of the failed read.
int ReadHeader(int fd, HeaderValues& values)
{
    std::string line;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        const char* p = buffer;
        const char* const end = buffer + got;
        while (p < end) {
            const char* const feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (feed == nullptr) {
                line.append(p, end);
                break;
            }
            line.append(p, feed);
            if (line.empty())
                return 0;
            TakeHeaderLine(line, values);
            line.clear();
            p = feed + 1;
        }
    }
    if (!line.empty())
        TakeHeaderLine(line, values);
    return 0;
}

// The value an option writes, or nullptr for an element that is no option.
const std::string* OptionValue(const std::string& option, const HeaderValues& values, const std::string& entry)
{
    if (option == "-d")
        return &values.date;
    if (option == "-f")
        return &values.from;
    if (option == "-i")
        return &values.messageId;
    if (option == "-m")
        return &entry;
    if (option == "-r")
        return &values.returnPath;
    if (option == "-s")
        return &values.subject;
    return nullptr;
}

std::string Printable(std::string text)
{
    for (char& c : text)
        c = PrintableByte(c);
    return text;
}

// How the lookup of one entry turned out.
enum class MailLook {
    Opened,
    Missing,       // in neither folder
    NotPlainFile,  // a FIFO, a folder, a device or a socket under the name
    Unopenable,    // for a lasting reason: a link loop, no permission
    Failed,        // for a passing reason: no descriptors, no memory
};

// Whether `err`, from opening a listed name, will be the same at every later
// report: such a name is left out, where a passing failure stops the report
// so that the next one tries again.
bool LastingOpenError(int err)
{
    return err == ELOOP || err == EACCES || err == EPERM || err == ENOTDIR || err == ENAMETOOLONG;
}

// Looks `entry` up in "new", then in "cur", and opens the first name found
// as a plain file only, without blocking: a FIFO or a device under a listed
// name must not hang the report with the lock held. A name found that has
// gone since (a mail reader moved it) leaves the view, and the search goes
// on, with `stale` set. `err` gets the reason of Unopenable and Failed;
// `folderErr` and `folder` a folder that could not be read.
MailLook LookUp(PendingFolders& folders, const std::string& entry, UniqueFd& mail, int& err, bool& stale,
                int& folderErr, std::size_t& folder)
{
    MailLook outcome = MailLook::Missing;
    stale = false;
    for (const std::size_t i : {PendingFolders::New, PendingFolders::Cur}) {
        if ((folderErr = folders.Ensure(i)) != 0) {
            folder = i;
            return MailLook::Failed;
        }
        FolderNames& names = folders.Names(i);
        while (const std::string* found = names.Find(entry)) {
            const std::string name = *found;
            const int openErr = OpenPlainFile(names.Fd(), name.c_str(), mail);
            if (openErr == 0)
                return MailLook::Opened;
            if (openErr == ENOENT) {
                // A link that leads nowhere is there and holds no mail; any
                // other name has moved on since the view was made (and may
                // be back by now).
                struct stat link {};
                if (::fstatat(names.Fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
                    OpenPlainFile(names.Fd(), name.c_str(), mail) != ENOENT)
                    stale = true;
                names.Remove(name);
                continue;
            }
            if (openErr != NotAPlainFile && !LastingOpenError(openErr)) {
                err = openErr;
                return MailLook::Failed;
            }
            // The first name that is no mail speaks for the entry unless a
            // later folder holds one that is.
            if (outcome == MailLook::Missing) {
                outcome = openErr == NotAPlainFile ? MailLook::NotPlainFile : MailLook::Unopenable;
                err = openErr;
            }
            break;
        }
    }
    return outcome;
}

// A miss is looked at afresh before an entry is called gone. A name found
// afresh that has moved on again by the time it is opened calls for another
// look; a mail that keeps moving under every look stops the report rather
// than being dropped from the log.
constexpr int MostLooks = 1000;

// After a complete report: checks that the log can still be read and, unless
// `keepLog`, removes the `reported` lines from its front under the appenders'
// lock. Lines appended since the walk stay for the next report. 0, or -1 with
// `message` set.
int SettlePendingLog(const fs::path& log, const std::string& reported, bool keepLog, std::string& message)
{
    UniqueFd lock;
    const int lockErr = LockPendingLog(log, keepLog ? LOCK_SH : LOCK_EX, lock);
    if (lockErr != 0) {
        message = "Can't lock pending log '" + QuotePath(PendingLockPath(log)) + "': " + std::strerror(lockErr) + ".";
        return -1;
    }
    UniqueFd fd;
    const int openErr = OpenPlainFile(AT_FDCWD, log.c_str(), fd);
    if (openErr == ENOENT)
        return 0;
    std::string current;
    const int err = openErr != 0 ? openErr : ReadAll(fd.Get(), current);
    if (err != 0) {
        message = PendingLogOpenMessage(log, err);
        return -1;
    }
    if (keepLog)
        return 0;

    // Every reported line got a line feed; the log's last line may have had
    // none when it was read, and an appended line then runs on from it.
    std::size_t done = 0;
    if (StartsWith(current, reported))
        done = reported.size();
    else if (!reported.empty() && StartsWith(current, reported.substr(0, reported.size() - 1)))
        done = reported.size() - 1;
    else
        return 0;  // another report already took these lines away

    if (done == current.size()) {
        if (::unlink(log.c_str()) != 0) {
            const int err = errno;
            message = "Can't remove pending log '" + QuotePath(log) + "': " + std::strerror(err) + ".";
            return -1;
        }
        return 0;
    }
    if (done == 0)
        return 0;  // nothing was reported; what arrived since stays
    const int replaceErr = ReplaceFileContent(log, current.substr(done));
    if (replaceErr != 0) {
        message = "Can't rewrite pending log '" + QuotePath(log) + "': " + std::strerror(replaceErr) + ".";
        return -1;
    }
    return 0;
}

}  // namespace

int Halvo::DoListPendingLog(const std::vector<std::string>& options, bool keepLog, std::ostream& out,
                            std::ostream& notes)
{
    std::string stopText;  // why the walk stopped short, once it did
    bool outputFailed = false;
    int outputErr = 0;
    std::string reported;
    PendingFolders folders(maildirPath / PendingDir);

    const int walkErr = WalkPendingCache([&](const std::string& entry) {
        MailLook look = MailLook::Missing;
        UniqueFd mail;
        int err = 0;
        // An empty entry names no mail, and one with a separator must not
        // reach outside the folder.
        if (!entry.empty() && entry.find('/') == std::string::npos) {
            // Whether the names were those of the folders at one moment since
            // the last miss: a miss against them is a fresh look's.
            bool settled = false;
            for (int looks = 0;; ++looks) {
                int folderErr = 0;
                std::size_t folder = 0;
                bool stale = false;
                look = LookUp(folders, entry, mail, err, stale, folderErr, folder);
                if (folderErr == 0 && look == MailLook::Missing && (!settled || stale)) {
                    if (looks == MostLooks) {
                        look = MailLook::Failed;
                        err = EAGAIN;
                        break;
                    }
                    // A name gone from settled names without a notice: the
                    // notices missed it.
                    folderErr = folders.Refresh(settled, folder, settled && stale);
                    if (folderErr == 0)
                        continue;
                }
                if (folderErr != 0) {
                    stopText = "Can't read pending folder " + QuotePath(folders.Path(folder)) + ": " +
                               std::strerror(folderErr) + ".";
                    return true;
                }
                break;
            }
        }
        if (look == MailLook::Failed) {
            stopText = "Error processing pending file. Pending mail \"" + Printable(entry) + "\" cannot be opened (" +
                       std::strerror(err) + ").";
            return true;
        }
        // A mail the user removed or moved away, or a name that holds no mail,
        // would otherwise stop every later report at this entry for good.
        if (look != MailLook::Opened) {
            // One write for the whole line: standard error is unbuffered.
            std::string note = "Halvo: pending mail \"" + Printable(entry) + "\" ";
            if (look == MailLook::Missing)
                note += "is gone";
            else if (look == MailLook::NotPlainFile)
                note += "is not a plain file";
            else
                note += "cannot be opened (" + std::string(std::strerror(err)) + ")";
            note += "; left out.\n";
            notes << note << std::flush;
            reported += entry;
            reported += '\n';
            return false;
        }

        HeaderValues values;
        if (const int readErr = ReadHeader(mail.Get(), values); readErr != 0) {
            stopText = "Error processing pending file. Pending mail \"" + Printable(entry) + "\" cannot be read (" +
                       std::strerror(readErr) + ").";
            return true;
        }
        // A stream keeps no reason; the failed write leaves it in errno.
        errno = 0;
        bool written = false;
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (i > 0 && written)
                out << ", ";
            if (const std::string* value = OptionValue(options[i], values, entry)) {
                out << Printable(*value);
                written = true;
            }
        }
        if (written)
            out << std::endl;
        // Lines that never reached the reader must not be removed from the log.
        if (!out) {
            outputFailed = true;
            outputErr = errno;
            return true;
        }
        reported += entry;
        reported += '\n';
        return false;
    });

    // A log that is there but could not be read is no empty log.
    if (walkErr != 0 && walkErr != ENOENT)
        return -1;
    if (!stopText.empty()) {
        errorText = stopText;
        return -1;
    }
    if (outputFailed) {
        errorText = "Can't write the pending report: " +
                    (outputErr != 0 ? std::string(std::strerror(outputErr)) : std::string("the stream failed")) + ".";
        return -1;
    }
    // With lines reported the walk plainly read the log, and a kept log needs
    // no further look.
    if (keepLog && !reported.empty())
        return 0;
    std::string message;
    if (SettlePendingLog(pendingCacheFileName, reported, keepLog, message) != 0) {
        errorText = message;
        return -1;
    }
    return 0;
}

fs::path Halvo::FindFileNameFromPrefix(const fs::path& path)
{
    const fs::path folder = path.parent_path();
    FolderNames names;
    if (names.Read(folder) != 0)
        return fs::path();
    const std::string* name = names.Find(path.filename().string());
    return name != nullptr ? folder / *name : fs::path();
}
