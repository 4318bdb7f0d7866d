#include "halvo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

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

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Reads the header up to the first empty line (or the end of the file).
HeaderValues ReadHeader(std::istream& mail)
{
    HeaderValues values;
    std::string line;
    while (std::getline(mail, line) && !line.empty()) {
        const std::string lower = LowerAscii(line);
        for (const HeaderField& field : HeaderFields) {
            if (StartsWith(lower, field.name)) {
                // A line shorter than its cut ("Date:" alone) has no value.
                values.*field.value = line.size() > field.cut ? line.substr(field.cut) : std::string();
                break;
            }
        }
    }
    return values;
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
    UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0 && errno == ENOENT)
        return 0;
    std::string current;
    if (fd.Get() < 0 || ReadAll(fd.Get(), current) != 0) {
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
    bool outputFailed = false;
    int outputErr = 0;
    std::string reported;

    ForEachEntryInPendingCache([&](const std::string& entry) {
        const fs::path pending = maildirPath / PendingDir;

        // An entry is a file name; one with a separator names no file in the
        // folder and must not reach outside it.
        fs::path newFile, curFile;
        std::ifstream mail;
        if (entry.find('/') == std::string::npos) {
            newFile = FindFileNameFromPrefix(pending / "new" / entry);
            if (!newFile.empty())
                mail.open(newFile, std::ios::binary);
            if (!mail.is_open()) {
                curFile = FindFileNameFromPrefix(pending / "cur" / entry);
                if (!curFile.empty())
                    mail.open(curFile, std::ios::binary);
            }
        }
        if (!mail.is_open()) {
            // A mail the user removed or moved away would otherwise stop
            // every later report at this entry for good.
            if (newFile.empty() && curFile.empty()) {
                notes << "Halvo: pending mail \"" << Printable(entry) << "\" is gone; left out." << std::endl;
                reported += entry;
                reported += '\n';
                return false;
            }
            failed = true;
            return true;
        }

        const HeaderValues values = ReadHeader(mail);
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
    const std::string prefix = path.filename().string();
    const fs::path folder = path.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (StartsWith(name, prefix))
            return folder / name;
    }
    return fs::path();
}
