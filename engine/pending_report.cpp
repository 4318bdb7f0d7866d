#include "halvo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "ascii_case.h"
#include "file_util.h"
#include "quote.h"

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

// A header line whose lower-cased text begins with `name` sets `value` to what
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

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Takes one header line into `values`.
void TakeHeaderLine(const std::string& line, HeaderValues& values)
{
    for (const HeaderField& field : HeaderFields) {
        const std::size_t length = std::strlen(field.name);
        if (line.size() >= length && SameIgnoringAsciiCase(line.substr(0, length), field.name)) {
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

struct DirCloser {
    void operator()(DIR* dir) const { (void)::closedir(dir); }  // read-only: nothing to lose
};

// The names of one pending folder, read once per report, so that the work per
// entry stays flat however many mails wait.
class FolderNames {
public:
    // Reads the folder; 0 or the errno of the failed open or read. A folder
    // that does not exist holds no mail.
    int Read(const fs::path& folder)
    {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.Get() < 0)
            return errno == ENOENT ? 0 : errno;
        dir.reset(::fdopendir(fd.Get()));
        if (!dir)
            return errno;
        fd.Release();  // the stream owns it now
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
                names.push_back({name, names.size()});
        }
        std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.text < b.text; });
        return 0;
    }

    // -1 for a folder that does not exist.
    int Fd() const { return dir ? ::dirfd(dir.get()) : -1; }

    // The name that is `entry`, else the first name in listing order that
    // starts with it; nullptr when no name does. An exact name is taken first
    // since it is the one the filter stored under that entry.
    const std::string* Find(const std::string& entry)
    {
        const auto first = std::lower_bound(names.begin(), names.end(), entry,
                                            [](const Name& name, const std::string& key) { return name.text < key; });
        if (first == names.end() || !StartsWith(first->text, entry))
            return nullptr;
        if (first->text == entry)
            return &first->text;
        // Names with the prefix lie side by side in byte order; the result is
        // kept, so an entry repeated in the log does not walk them again.
        const auto known = firstListed.find(entry);
        if (known != firstListed.end())
            return &names[known->second].text;
        auto best = first;
        for (auto it = first; it != names.end() && StartsWith(it->text, entry); ++it) {
            if (it->listed < best->listed)
                best = it;
        }
        firstListed.emplace(entry, static_cast<std::size_t>(best - names.begin()));
        return &best->text;
    }

private:
    struct Name {
        std::string text;
        std::size_t listed;  // position in the directory listing
    };
    std::unique_ptr<DIR, DirCloser> dir;
    std::vector<Name> names;  // in byte order
    std::unordered_map<std::string, std::size_t> firstListed;
};

// How one name in a pending folder turned out.
enum class MailOpen { Opened, Missing, NotPlainFile, Failed };

// Opens `name` in `folder` as a plain file only, without blocking: a FIFO or
// a device under a listed name must not hang the report with the lock held.
// A name that leads nowhere (removed since the listing, a dangling link) is
// Missing.
MailOpen OpenMail(const FolderNames& folder, const std::string& name, UniqueFd& fd)
{
    switch (OpenPlainFile(folder.Fd(), name.c_str(), fd)) {
    case 0:
        return MailOpen::Opened;
    case ENOENT:
        return MailOpen::Missing;
    case NotAPlainFile:
        return MailOpen::NotPlainFile;
    default:
        return MailOpen::Failed;
    }
}

// One of the two pending folders, read when an entry first needs it.
struct PendingFolder {
    explicit PendingFolder(fs::path path) : path(std::move(path)) {}

    fs::path path;
    bool read = false;
    int readErr = 0;
    FolderNames names;

    // 0 or the errno of the folder's one read.
    int EnsureRead()
    {
        if (!read) {
            readErr = names.Read(path);
            read = true;
        }
        return readErr;
    }
};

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
    if (openErr != 0 || ReadAll(fd.Get(), current) != 0) {
        message = PendingLogOpenMessage(log);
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
    const int err = ReplaceFileContent(log, current.substr(done));
    if (err != 0) {
        message = "Can't rewrite pending log '" + QuotePath(log) + "': " + std::strerror(err) + ".";
        return -1;
    }
    return 0;
}

}  // namespace

int Halvo::DoListPendingLog(const std::vector<std::string>& options, bool keepLog, std::ostream& out,
                            std::ostream& notes)
{
    bool failed = false;
    std::string folderError;
    bool outputFailed = false;
    int outputErr = 0;
    std::string reported;
    const fs::path pending = maildirPath / PendingDir;
    PendingFolder folders[] = {PendingFolder(pending / "new"), PendingFolder(pending / "cur")};

    ForEachEntryInPendingCache([&](const std::string& entry) {
        // The first name that opens as a plain file is the mail; without
        // one, a failure outweighs a name that is no mail, and that a miss.
        MailOpen outcome = MailOpen::Missing;
        UniqueFd mail;
        // An empty entry names no mail, and one with a separator must not
        // reach outside the folder.
        if (!entry.empty() && entry.find('/') == std::string::npos) {
            for (PendingFolder& folder : folders) {
                if (const int err = folder.EnsureRead(); err != 0) {
                    folderError =
                        "Can't read pending folder " + QuotePath(folder.path) + ": " + std::strerror(err) + ".";
                    return true;
                }
                const std::string* name = folder.names.Find(entry);
                if (name == nullptr)
                    continue;
                const MailOpen found = OpenMail(folder.names, *name, mail);
                if (found == MailOpen::Opened) {
                    outcome = found;
                    break;
                }
                outcome = std::max(outcome, found);
            }
        }
        if (outcome == MailOpen::Failed) {
            failed = true;
            return true;
        }
        // A mail the user removed or moved away, or a name that holds no mail,
        // would otherwise stop every later report at this entry for good.
        if (outcome != MailOpen::Opened) {
            notes << "Halvo: pending mail \"" << Printable(entry) << "\" is "
                  << (outcome == MailOpen::Missing ? "gone" : "not a plain file") << "; left out." << std::endl;
            reported += entry;
            reported += '\n';
            return false;
        }

        HeaderValues values;
        if (ReadHeader(mail.Get(), values) != 0) {
            failed = true;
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

    if (!folderError.empty()) {
        errorText = folderError;
        return -1;
    }
    if (failed) {
        errorText = "Error processing pending file.";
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
