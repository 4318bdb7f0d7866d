#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "action.h"
#include "constants.h"
#include "delivery_result.h"
#include "file_util.h"
#include "halvo_config.h"
#include "lock_policy.h"
#include "mail_outcome.h"
#include "mail_text.h"

namespace vmime {
class message;
}

// The filtering engine: one instance per run, for one home directory.
// Failures are reported through error(); the text is never cleared.
class Halvo {
public:
    // Names one address list.
    enum class File : std::int32_t {
        None = 0,
        BlackList = 1,
        BounceList = 2,
        WhiteList = 3,
    };

    // Receives one line; returning true stops the walk.
    using LineCallback = std::function<bool(const std::string&)>;

    explicit Halvo(const std::string& homeDirectory);
    // The programs name the lock word and bound the wait (LockPolicy).
    Halvo(const std::string& homeDirectory, const LockPolicy& policy);
    ~Halvo();
    Halvo(const Halvo&) = delete;
    Halvo& operator=(const Halvo&) = delete;

    std::string error() const;
    HalvoConfig& GetConfig();
    std::filesystem::path& GetHomeDir();
    std::filesystem::path& GetLogFilePath();
    std::filesystem::path& GetDeliveredFileName();
    std::filesystem::path GetPendingCacheFileName();

    // Mail verdict and incoming log. ProcessMail gives ExitStatus of what
    // JudgeMail returns; a failure is also in error().
    int ProcessMail(std::istream& input, bool noDelivery, bool logToDisplay);
    MailOutcome JudgeMail(std::istream& input, bool noDelivery, bool logToDisplay);
    std::shared_ptr<vmime::message> Parse(std::istream& input);
    void Log(const std::string& text);
    static std::string stripHeader(const std::string& field);
    static std::string StringAction(const Action& action);

    // List files and sender matching.
    bool Match(const File& list, const std::string& sender);
    std::filesystem::path GetPathFromFile(const File& list);
    void ForEachEntryInList(const File& list, LineCallback callback);
    static std::string CanonicalizeEmailAddress(const std::string& sender);

    // Maildir delivery and verdict actions.
    std::string NewFileName();
    DeliveryResult DeliverMailToFolder(const std::filesystem::path& folder, const std::string& name);
    void DoAccept();
    void DoDefer();
    void DoDrop();
    void DoBounce(bool logToDisplay);

    // Pending log.
    void AddToPendingCache(const std::filesystem::path& path);
    void ForEachEntryInPendingCache(LineCallback callback);
    static std::string Dequote(const std::string& text);

    // Pending-log report. A mail that is gone, or a name that is no plain file,
    // is left out with a line on `notes`; a pending folder that cannot be read
    // stops the report.
    int DoListPendingLog(const std::vector<std::string>& options, bool keepLog, std::ostream& out,
                         std::ostream& notes = std::cerr);
    // The report's lookup in one folder, reading it whole: the name that is
    // the path's last part, else the first listed that starts with it.
    std::filesystem::path FindFileNameFromPrefix(const std::filesystem::path& path);

    // List maintenance.
    static File GetFileFromString(const std::string& name);
    bool DoList(const File& list, std::ostream& output);
    bool DoAddToList(const File& list, const std::string& entry);
    bool DoDeleteFromList(const File& list, const std::string& entry);

private:
    friend class HalvoTestPeer;

    int TryGetLock(const std::filesystem::path& path);
    void ReleaseLock();
    void CreateHalvoDirectoryIfNeeded();
    void CreateMaildirDirectoryIfNeeded();
    MailOutcome CarryOut(Action verdict, bool logToDisplay);
    MailOutcome StoreMail(const std::filesystem::path& folder, bool listAsPending);
    // AddToPendingCache with its result: false after the error text was set.
    bool AppendToPendingCache(const std::filesystem::path& path);
    // ForEachEntryInPendingCache with its result: 0, or the errno that kept
    // the log from being read (ENOENT for no log), after the error text was
    // set.
    int WalkPendingCache(LineCallback callback);
    // Match for an address already in its canonical form: a quoted local
    // part may hold "<" or ">", which CanonicalizeEmailAddress would cut at.
    bool MatchAddress(const File& list, const std::string& address);

    // Why the last TryGetLock failed.
    enum class LockWait { Busy, Stale, Broken };

    std::string errorText;
    std::filesystem::path homeDir;
    std::filesystem::path halvoDir;
    std::filesystem::path listsDir;
    std::filesystem::path bounceListFile;
    std::filesystem::path blackListFile;
    std::filesystem::path whiteListFile;
    std::filesystem::path maildirPath;
    std::filesystem::path pendingCacheFileName;
    std::filesystem::path logFilePath;
    // The mail judged: only its header, parsed from the header section.
    std::shared_ptr<vmime::message> message;
    // The mail as stored.
    MailText mailText;
    // The first From field of the header section as written, name and folds
    // included; empty when there is none.
    std::string rawFrom;
    // The library could not parse that field, not even alone.
    bool fromUnparsed = false;
    std::filesystem::path deliveredFileName;
    std::filesystem::path lockFilePath;
    UniqueFd lockFd;
    HalvoConfig config;

    LockWait lockWait = LockWait::Busy;
    int lockErrno = 0;

    // How the last failed list walk failed, set together with the error text.
    // Lasting: the list is missing or forbidden, or a line is no valid pattern
    // or exceeds the matching limits; the user's lists decide and the mail
    // bounces. Passing: no descriptors, no memory, an I/O error; the mail host
    // is to try the mail again.
    enum class ListFailure { None, Lasting, Passing };
    ListFailure listFailure = ListFailure::None;
};
