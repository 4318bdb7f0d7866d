// The pending-log report of the engine: option lists, header cuts, the prefix
// search in ".Pending", mails that are gone or do not open, and what becomes of the
// pending log afterwards, also while other engines append to it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "halvo.h"
#include "quote.h"
#include "temp_dir.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::FullHeader;
using halvo_test::ChildOptions;
using halvo_test::InChild;
using halvo_test::HomeTree;
using halvo_test::TestHome;
using Options = std::vector<std::string>;

// Engines in this process each get their own lock file.
void UseFreshUser()
{
    halvo_test::SetUser(halvo_test::UniqueUser("report"));
}

// As root, the child acts as the account "nobody" that owns the home, so
// that permission checks apply.
ChildOptions Unprivileged(const TestHome& h)
{
    ChildOptions options;
    options.unprivileged = true;
    options.tree = h.Root();
    return options;
}

// Reports "-m -s" as the account that owns the home (so that permission
// checks apply as root too) and returns how it differs from a report that
// stops with -1 after writing `out`, with `error` and no notes; empty when
// it does not.
std::string StoppedAsAccount(const TestHome& h, const std::string& out, const std::string& error)
{
    return InChild(
        [&]() -> std::string {
            UseFreshUser();
            Halvo engine(h.Home().string());
            std::ostringstream written, notes;
            const int result = engine.DoListPendingLog({"-m", "-s"}, false, written, notes);
            if (result != -1 || written.str() != out || !notes.str().empty() || engine.error() != error)
                return std::to_string(result) + " [" + written.str() + "] [" + notes.str() + "] " + engine.error();
            return "";
        },
        Unprivileged(h));
}

struct Outcome {
    int result = 0;
    std::string out;
    std::string error;
    std::string notes;
};

Outcome Report(const TestHome& h, const Options& options, bool keepLog = false)
{
    UseFreshUser();
    Halvo engine(h.Home().string());
    EXPECT_EQ(engine.error(), "");
    std::ostringstream out;
    std::ostringstream notes;
    Outcome outcome;
    outcome.result = engine.DoListPendingLog(options, keepLog, out, notes);
    outcome.out = out.str();
    outcome.error = engine.error();
    outcome.notes = notes.str();
    return outcome;
}

TEST(PendingReport, OptionListsChooseTheValuesAndTheirSeparators)
{
    const std::string& a = halvo_test::PendingMailA;
    const std::string& b = halvo_test::PendingMailB;
    const struct {
        Options options;
        std::string expected;
    } cases[] = {
        {{"-m", "-f", "-s", "-d"},
         a + ", Sender a <a@example.org>, Subject a, Mon, 7 Dec 2026 10:00:00 +0000\n" + b +
             ", b@example.org, Subject b, Tue, 8 Dec 2026 11:00:00 +0000\n"},
        {{"-d", "-f", "-i", "-m", "-r", "-s"},
         "Mon, 7 Dec 2026 10:00:00 +0000, Sender a <a@example.org>, <a@id.example.org>, " + a +
             ", <r-a@example.org>, Subject a\n"
             "Tue, 8 Dec 2026 11:00:00 +0000, b@example.org, , " + b + ", , Subject b\n"},
        // Values never carry over from the mail before.
        {{"-m", "-r", "-s"}, a + ", <r-a@example.org>, Subject a\n" + b + ", , Subject b\n"},
        {{"-i"}, "<a@id.example.org>\n\n"},
        {{"-s", "-s"}, "Subject a, Subject a\nSubject b, Subject b\n"},
        {{"-m", "-x", "-f"}, a + ", , Sender a <a@example.org>\n" + b + ", , b@example.org\n"},
        {{"-x", "-m"}, a + "\n" + b + "\n"},
        {{"-m", "-x"}, a + ", \n" + b + ", \n"},
        {{"-M", "-D", "--subject", ""}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(halvo_test::Describe(c.options));
        const TestHome h(HomeTree::Full);
        h.AddTwoPendingMails();
        const std::string log = h.PendingLogText();

        const Outcome kept = Report(h, c.options, true);
        EXPECT_EQ(kept.result, 0);
        EXPECT_EQ(kept.out, c.expected);
        EXPECT_EQ(h.PendingLogText(), log);

        const Outcome removed = Report(h, c.options);
        EXPECT_EQ(removed.result, 0);
        EXPECT_EQ(removed.out, c.expected);
        EXPECT_FALSE(h.PendingLogExists());
    }
}

TEST(PendingReport, HeaderValuesAreCutAtFixedWidths)
{
    const struct {
        std::string mail;  // the whole file
        Options options;
        std::string expected;
    } cases[] = {
        {"Date:Mon\n\n", {"-d"}, "on\n"},
        {"Date:  Mon\n\n", {"-d"}, " Mon\n"},
        {"Date: \n\n", {"-d"}, "\n"},
        {"Date:\nSubject: goes on\n\n", {"-d", "-s"}, ", goes on\n"},
        {"Subject\n\n", {"-s"}, "\n"},
        {"Message-Id:\nReturn-Path\n\n", {"-i", "-r"}, ", \n"},
        {"DATE: Big\nsubject: small\nfROM: Mixed\n\n", {"-d", "-s", "-f"}, "Big, small, Mixed\n"},
        {"Subject: one\nSubject: two\n\n", {"-s"}, "two\n"},
        {"Subject: folded\n\tcontinued\n\n", {"-s"}, "folded\n"},
        {"Subject: trail  \n\n", {"-s"}, "trail  \n"},
        {"Subject: crlf\r\n\r\nSubject: body\r\n", {"-s"}, "body?\n"},  // the CR stays part of the value, masked
        // Only a line of the field itself counts: a longer name that begins
        // with it is another field, whatever a sender calls it.
        {"Fromage: x\n\n", {"-f"}, "\n"},
        {"From: real@x\nFrom-Note: boss@good.com\n\n", {"-f"}, "real@x\n"},
        {"Subject: real\nSubject-Id: 7\nDateline: 1 May\nDate: Mon\nMessage-Id-X: <x>\nReturn-Paths: <p>\n\n",
         {"-s", "-d", "-i", "-r"}, "real, Mon, , \n"},
        {"From : a@x\nSubject\t: sub\n\n", {"-f", "-s"}, " a@x,  sub\n"},  // blanks before the colon
        {"From-Note\n\n", {"-f"}, "\n"},  // no colon: no field at all
        {"From x: y\n\n", {"-f"}, "\n"},
        {"Message-ID: <id@x>\nReturn-Path: <rp@x>\n\n", {"-i", "-r"}, "<id@x>, <rp@x>\n"},
        {"Subject: =?UTF-8?B?SGk=?=\n\n", {"-s"}, "=?UTF-8?B?SGk=?=\n"},
        {"Subject: head\n\nSubject: body\n", {"-s"}, "head\n"},
        {"From: a\nSubject: s1\nno blank line\nSubject: s2", {"-f", "-s"}, "a, s2\n"},
        {"", {"-s", "-m"}, ", m1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mail);
        const TestHome h(HomeTree::Full);
        halvo_test::WriteFile(h.PendingNew() / "m1", c.mail);
        h.SetPendingLog("m1\n");
        const Outcome outcome = Report(h, c.options);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.out, c.expected);
    }
}

std::string GoneNote(const std::string& name)
{
    return "Halvo: pending mail \"" + name + "\" is gone; left out.\n";
}

std::string NotPlainNote(const std::string& name)
{
    return "Halvo: pending mail \"" + name + "\" is not a plain file; left out.\n";
}

// The first name in `folder`'s listing that starts with `prefix`.
std::string FirstListed(const fs::path& folder, const std::string& prefix)
{
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            return name;
    }
    return "";
}

// One report over a folder of many mails: each entry is looked up in "new",
// then in "cur" (an exact name first, else the first listed name that starts
// with it), and each is reported once, in the order of the log. Every mail's
// subject names its folder and file, so a wrong pick shows.
TEST(PendingReport, LookupFindsEachEntrysMailInLogOrder)
{
    enum Where { New, Cur };
    const struct {
        const char* what;
        std::string entry;
        std::vector<std::pair<Where, std::string>> files;
        std::string expected;  // "new/NAME" or "cur/NAME"; "first listed" for a prefix shared by many; "" for gone
    } cases[] = {
        {"exact name in new", "1700000000.1.host", {{New, "1700000000.1.host"}}, "new/1700000000.1.host"},
        {"moved to cur with flags", "1700000000.2.host", {{Cur, "1700000000.2.host:2,S"}},
         "cur/1700000000.2.host:2,S"},
        {"in both folders: new wins", "1700000000.3.host",
         {{Cur, "1700000000.3.host:2,S"}, {New, "1700000000.3.host"}}, "new/1700000000.3.host"},
        {"exact in cur, longer in new: new wins", "1700000000.4.host",
         {{Cur, "1700000000.4.host"}, {New, "1700000000.4.host:x"}}, "new/1700000000.4.host:x"},
        {"exact name among longer ones", "1700000000.5.host",
         {{New, "1700000000.5.host-b"}, {New, "1700000000.5.host"}, {New, "1700000000.5.host-a"}},
         "new/1700000000.5.host"},
        {"several names with the prefix", "1700000000.6.host",
         {{New, "1700000000.6.host-k"}, {New, "1700000000.6.host-c"}, {New, "1700000000.6.host-x"},
          {New, "1700000000.6.host-a"}, {New, "1700000000.6.host-q"}},
         "first listed"},
        {"the entry is longer than every name", "1700000000.7.host-more", {{New, "1700000000.7.host"}}, ""},
        {"in neither folder", "1700000000.8.host", {}, ""},
        {"an empty line is no mail, not the first one listed", "", {}, ""},
    };

    const TestHome h(HomeTree::Full);
    // Many other mails in both folders, listed in the log around the cases.
    std::vector<std::string> fillers;
    for (int i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "1600000000.%03d.host", i);
        fillers.push_back(name);
        if (i % 2 == 0)
            h.AddMail(h.PendingNew(), name, std::string("Subject: new/") + name);
        else
            h.AddMail(h.PendingCur(), std::string(name) + ":2,S", std::string("Subject: cur/") + name + ":2,S");
    }
    for (const auto& c : cases) {
        for (const auto& [where, name] : c.files) {
            const fs::path folder = where == New ? h.PendingNew() : h.PendingCur();
            h.AddMail(folder, name, std::string("Subject: ") + (where == New ? "new/" : "cur/") + name);
        }
    }

    std::string log, expectedOut, expectedNotes;
    auto list = [&](const std::string& entry, const std::string& file) {
        log += entry + "\n";
        if (file.empty())
            expectedNotes += GoneNote(entry);
        else
            expectedOut += entry + ", " + file + "\n";
    };
    // Backwards, so that the log's order differs from the folders'.
    std::size_t filler = fillers.size();
    for (const auto& c : cases) {
        for (int k = 0; k < 40 && filler > 0; ++k) {
            const std::string& name = fillers[--filler];
            list(name, filler % 2 == 0 ? "new/" + name : "cur/" + name + ":2,S");
        }
        const std::string expected =
            c.expected == "first listed" ? "new/" + FirstListed(h.PendingNew(), c.entry) : c.expected;
        list(c.entry, expected);
    }
    while (filler > 0) {
        const std::string& name = fillers[--filler];
        list(name, filler % 2 == 0 ? "new/" + name : "cur/" + name + ":2,S");
    }
    h.SetPendingLog(log);

    const Outcome kept = Report(h, {"-m", "-s"}, true);
    EXPECT_EQ(kept.result, 0) << kept.error;
    EXPECT_EQ(kept.out, expectedOut);
    EXPECT_EQ(kept.notes, expectedNotes);
    EXPECT_EQ(h.PendingLogText(), log);

    const Outcome removed = Report(h, {"-m", "-s"});
    EXPECT_EQ(removed.result, 0) << removed.error;
    EXPECT_EQ(removed.out, expectedOut);
    EXPECT_FALSE(h.PendingLogExists());

    // A folder that does not exist holds no mail; that is no read error.
    fs::remove_all(h.PendingNew());
    h.SetPendingLog("1700000000.2.host\n1700000000.1.host\n");
    const Outcome noNew = Report(h, {"-m", "-s"});
    EXPECT_EQ(noNew.result, 0) << noNew.error;
    EXPECT_EQ(noNew.out, "1700000000.2.host, cur/1700000000.2.host:2,S\n");
    EXPECT_EQ(noNew.notes, GoneNote("1700000000.1.host"));
    EXPECT_FALSE(h.PendingLogExists());
}

// A name that holds no mail (a FIFO, a directory, a socket, a device) is left
// out with a note and counts as handled, so it can stop no later report; the
// search goes on in "cur". A FIFO opened for reading blocks until a writer
// comes: the report runs in a child that is killed if it does not finish.
TEST(PendingReport, NameThatIsNoPlainFileIsLeftOut)
{
    const TestHome h(HomeTree::Full);
    h.AddMail(h.PendingNew(), "m1", "Subject: first");
    ASSERT_EQ(::mkfifo((h.PendingNew() / "fifo").c_str(), 0600), 0);
    fs::create_directory(h.PendingNew() / "dir");
    {
        // A socket file does not even open.
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (h.PendingNew() / "socket").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    }
    // A device node needs root; /dev/null's numbers, so that opening it would
    // not even show.
    const bool device = ::mknod((h.PendingNew() / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    ASSERT_EQ(::mkfifo((h.PendingNew() / "m5").c_str(), 0600), 0);
    h.AddMail(h.PendingCur(), "m5:2,S", "Subject: behind a FIFO");
    h.AddMail(h.PendingCur(), "m9:2,S", "Subject: last");
    const std::string log = std::string("m1\nfifo\ndir\nsocket\n") + (device ? "device\n" : "") + "m5\nm9\n";
    h.SetPendingLog(log);
    const std::string notes = NotPlainNote("fifo") + NotPlainNote("dir") + NotPlainNote("socket") +
                              (device ? NotPlainNote("device") : "");

    for (const bool keepLog : {true, false}) {
        SCOPED_TRACE(keepLog ? "-n" : "log cleared");
        EXPECT_EQ(InChild(
                      [&]() -> std::string {
                          const Outcome o = Report(h, {"-m", "-s"}, keepLog);
                          if (o.result != 0 || o.out != "m1, first\nm5, behind a FIFO\nm9, last\n" || o.notes != notes)
                              return std::to_string(o.result) + " [" + o.out + "] [" + o.notes + "] " + o.error;
                          return "";
                      },
                      {}, std::chrono::seconds(60)),
                  "");
        if (keepLog)
            EXPECT_EQ(h.PendingLogText(), log);
        else
            EXPECT_FALSE(h.PendingLogExists());
    }
}

// A pending folder that cannot be read leaves no entry "gone": the report
// stops, names the folder and keeps the whole log for the next one.
TEST(PendingReport, FolderThatCannotBeReadStopsTheReport)
{
    const struct {
        const char* folder;
        std::string out;  // what was reported before the folder was needed
    } cases[] = {
        {"new", ""},
        {"cur", "m1, first\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const TestHome h(HomeTree::Full);
        h.AddMail(h.PendingNew(), "m1", "Subject: first");
        h.AddMail(h.PendingCur(), "m2:2,S", "Subject: second");
        h.AddMail(h.PendingNew(), "m3", "Subject: third");
        h.SetPendingLog("m1\nm2\nm3\n");
        const fs::path closed = h.Pending() / c.folder;
        fs::permissions(closed, fs::perms::none);
        const std::string expected = "Can't read pending folder " + QuotePath(closed) + ": Permission denied.";
        EXPECT_EQ(StoppedAsAccount(h, c.out, expected), "");
        EXPECT_EQ(h.PendingLogText(), "m1\nm2\nm3\n");
        fs::permissions(closed, fs::perms::owner_all);
    }
}

TEST(PendingReport, FindFileNameFromPrefixReturnsTheFolderAndFirstMatch)
{
    const TestHome h(HomeTree::Full);
    UseFreshUser();
    Halvo engine(h.Home().string());
    const fs::path folder = h.PendingNew();
    halvo_test::WriteFile(folder / "abc", "");
    fs::create_directory(folder / "xyz.d");
    // An exact name is taken before longer ones, wherever it is listed.
    for (const char* name : {"ex-3", "ex-1", "ex", "ex-2", "ex-0"})
        halvo_test::WriteFile(folder / name, "");

    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "ab"), folder / "abc");
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "abc"), folder / "abc");
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "ex"), folder / "ex");
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "xyz"), folder / "xyz.d");  // any kind of entry
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "abcd"), fs::path());     // longer than every name
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "ABC"), fs::path());      // case counts
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / "."), fs::path());        // "." and ".." take no part
    EXPECT_EQ(engine.FindFileNameFromPrefix(folder / ".."), fs::path());
    EXPECT_EQ(engine.FindFileNameFromPrefix(h.Home() / "no-such-folder" / "a"), fs::path());
}

// A mail the user removed, or an entry that names no file in the pending
// folders, is left out with a note; the rest is reported and the log settled
// as after a complete report.
TEST(PendingReport, MailThatIsGoneIsLeftOutAndTheRestReported)
{
    for (const bool keepLog : {false, true}) {
        SCOPED_TRACE(keepLog ? "-n" : "log cleared");
        const TestHome h(HomeTree::Full);
        h.AddMail(h.PendingNew(), "m1", "Subject: first");
        h.AddMail(h.PendingCur(), "m3:2,S", "Subject: third");
        fs::create_directories(h.Root() / "outside");
        h.AddMail(h.Root() / "outside", "secret", "Subject: secret");
        const std::string outside = (h.Root() / "outside" / "secret").string();
        // A link that leads nowhere holds no mail either.
        fs::create_symlink(h.Root() / "no-such-mail", h.PendingNew() / "m4");
        const std::string log = "m1\nm2\n" + outside + "\n../new/m1\nm3\nm4\n";
        h.SetPendingLog(log);
        const Outcome outcome = Report(h, {"-m", "-s"}, keepLog);
        EXPECT_EQ(outcome.result, 0) << outcome.error;
        EXPECT_EQ(outcome.out, "m1, first\nm3, third\n");
        EXPECT_EQ(outcome.notes, GoneNote("m2") + GoneNote(outside) + GoneNote("../new/m1") + GoneNote("m4"));
        if (keepLog)
            EXPECT_EQ(h.PendingLogText(), log);
        else
            EXPECT_FALSE(h.PendingLogExists());
    }
}

// An output stream that runs `atLine` each time the report ends a line: the
// report stands still between two entries while the test changes the folders.
class LineHookBuffer : public std::stringbuf {
public:
    explicit LineHookBuffer(std::function<void(int line)> atLine) : atLine(std::move(atLine)) {}

protected:
    int sync() override
    {
        const std::string text = str();
        const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        while (seen < lines)
            atLine(seen++);
        return 0;
    }

private:
    std::function<void(int)> atLine;
    int seen = 0;
};

std::string EntryName(int i)
{
    return "1700000000.M" + std::to_string(100000 + i) + ".host";
}

// The report over a log of `count` mails whose first is in "cur" (so both
// folders have been read when the hook first runs) and the rest in "new",
// with `atLine` run after each line written. Every entry's subject is its
// name.
Outcome ReportWhileChanging(const TestHome& h, int count, const std::function<void(int line)>& atLine)
{
    std::string log;
    for (int i = 0; i < count; ++i) {
        const std::string name = EntryName(i);
        h.AddMail(i == 0 ? h.PendingCur() : h.PendingNew(), i == 0 ? name + ":2,S" : name, "Subject: " + name);
        log += name + "\n";
    }
    h.SetPendingLog(log);
    // Folders last changed long ago, as on a quiet home: without notices,
    // only their times then tell that they changed.
    const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const fs::path& folder : {h.PendingNew(), h.PendingCur()})
        EXPECT_EQ(::utimensat(AT_FDCWD, folder.c_str(), hourAgo, 0), 0) << folder;
    UseFreshUser();
    Halvo engine(h.Home().string());
    EXPECT_EQ(engine.error(), "");
    LineHookBuffer buffer(atLine);
    std::ostream out(&buffer);
    std::ostringstream notes;
    Outcome outcome;
    outcome.result = engine.DoListPendingLog({"-m"}, false, out, notes);
    outcome.out = buffer.str();
    outcome.error = engine.error();
    outcome.notes = notes.str();
    return outcome;
}

std::string EntryLines(int from, int to)
{
    std::string lines;
    for (int i = from; i < to; ++i)
        lines += EntryName(i) + "\n";
    return lines;
}

// A mail reader moves mails from "new" to "cur" and changes their flags in
// "cur" while the report runs: every mail still there when its entry is
// reached is reported, whenever it moved; only one that is really gone is
// called so.
void ExpectRenamesNeverMakeMailsGone(const TestHome& h)
{
    const int count = 60;
    const Outcome outcome = ReportWhileChanging(h, count, [&](int line) {
        if (line == 0) {
            // Everything at once: seen flags in "cur", and the first mail's
            // flags changed.
            for (int i = 1; i < count; ++i)
                fs::rename(h.PendingNew() / EntryName(i), h.PendingCur() / (EntryName(i) + ":2,S"));
            fs::rename(h.PendingCur() / (EntryName(0) + ":2,S"), h.PendingCur() / (EntryName(0) + ":2,FS"));
            fs::remove(h.PendingCur() / (EntryName(40) + ":2,S"));
        } else if (line < count - 2) {
            // Then the flags of the mail whose entry comes next, each time.
            const int next = line + 1;
            if (next != 40)
                fs::rename(h.PendingCur() / (EntryName(next) + ":2,S"),
                           h.PendingCur() / (EntryName(next) + ":2,RS"));
        }
    });
    EXPECT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.out, EntryLines(0, 40) + EntryLines(41, count));
    EXPECT_EQ(outcome.notes, GoneNote(EntryName(40)));
    EXPECT_FALSE(h.PendingLogExists());
}

TEST(PendingReport, MailsMovedDuringTheReportAreFoundUnderTheirNewNames)
{
    const TestHome h(HomeTree::Full);
    ExpectRenamesNeverMakeMailsGone(h);
}

// More renames than the kernel keeps notices of: the notices that are lost
// include a mail's return (its leaving was noticed), so only reading the
// folders again finds it.
TEST(PendingReport, MoreRenamesThanNoticesKeptStillFindEveryMail)
{
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    const int count = queued / 2 + 200;
    const TestHome h(HomeTree::Full);
    const fs::path away = h.Maildir() / "new" / EntryName(2);
    const Outcome outcome = ReportWhileChanging(h, count, [&](int line) {
        if (line != 0)
            return;
        fs::remove(h.PendingNew() / EntryName(1));  // its miss reads the notices
        fs::rename(h.PendingNew() / EntryName(2), away);
        for (int i = 3; i < count; ++i)
            fs::rename(h.PendingNew() / EntryName(i), h.PendingCur() / (EntryName(i) + ":2,S"));
        fs::rename(away, h.PendingNew() / EntryName(2));
    });
    EXPECT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.out, EntryName(0) + "\n" + EntryLines(2, count));
    EXPECT_EQ(outcome.notes, GoneNote(EntryName(1)));
}

// Without the kernel's notices (no instance left for the account), a miss
// reads the folders again: the same result.
TEST(OnHostPendingReport, MailsMovedDuringTheReportAreFoundWithoutNotices)
{
    const char* const limit = "/proc/sys/fs/inotify/max_user_instances";
    if (::geteuid() != 0 || ::access(limit, W_OK) != 0)
        GTEST_SKIP() << "needs root to change " << limit;
    std::string saved;
    std::ifstream(limit) >> saved;
    ASSERT_FALSE(saved.empty());
    struct Restore {
        const char* limit;
        const std::string& saved;
        ~Restore() { std::ofstream(limit) << saved << std::endl; }
    } restore{limit, saved};
    const TestHome h(HomeTree::Full);
    std::ofstream(limit) << 0 << std::endl;
    ExpectRenamesNeverMakeMailsGone(h);
}

// A listed name that cannot be opened for a lasting reason is left out like
// one that holds no mail, with the reason, and the rest is reported: it would
// otherwise stop every later report at that entry.
TEST(PendingReport, NameThatCannotBeOpenedForGoodIsLeftOut)
{
    const struct {
        const char* what;
        std::function<void(const TestHome&, const fs::path& name)> make;
        int err;
    } cases[] = {
        {"a link loop", [](const TestHome&, const fs::path& name) { fs::create_symlink(name.filename(), name); },
         ELOOP},
        {"no permission",
         [](const TestHome& h, const fs::path& name) {
             h.AddMail(name.parent_path(), name.filename().string(), "Subject: closed");
             fs::permissions(name, fs::perms::none);
         },
         EACCES},
        {"a link to a file the account may not read",
         [](const TestHome& h, const fs::path& name) {
             h.AddMail(h.Home(), "secret", "Subject: secret");
             fs::permissions(h.Home() / "secret", fs::perms::none);
             fs::create_symlink(h.Home() / "secret", name);
         },
         EACCES},
        {"a file on the way",
         [](const TestHome& h, const fs::path& name) {
             h.AddMail(h.Home(), "plain", "Subject: plain");
             fs::create_symlink(h.Home() / "plain" / "below", name);
         },
         ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestHome h(HomeTree::Full);
        h.AddMail(h.PendingNew(), "m1", "Subject: first");
        c.make(h, h.PendingCur() / "m2:2,S");
        h.AddMail(h.PendingNew(), "m3", "Subject: third");
        h.SetPendingLog("m1\nm2\nm3\n");
        const std::string expected = "0 [m1, first\nm3, third\n] [Halvo: pending mail \"m2\" cannot be opened (" +
                                     std::string(std::strerror(c.err)) + "); left out.\n] ";
        EXPECT_EQ(InChild(
                      [&]() -> std::string {
                          UseFreshUser();
                          Halvo engine(h.Home().string());
                          std::ostringstream written, notes;
                          const int result = engine.DoListPendingLog({"-m", "-s"}, false, written, notes);
                          return std::to_string(result) + " [" + written.str() + "] [" + notes.str() + "] " +
                                 engine.error();
                      },
                      Unprivileged(h)),
                  expected);
        EXPECT_FALSE(h.PendingLogExists());
    }
}

// A sender's control codes never reach the reader's terminal: every control
// byte but the tab is written as "?", in each field and in the entry itself.
TEST(PendingReport, ControlBytesInFieldsAreWrittenAsQuestionMarks)
{
    const TestHome h(HomeTree::Full);
    const std::string entry = std::string("m\x1b[1\x7f");
    h.AddMail(h.PendingNew(), entry,
              "Subject: hi \x1b[31mRED\x1b[0m \x1b]0;title\x07\n"
              "From: a\tb\x01\x1f\x7f <a@example.org>\r\n"
              "Date: caf\xc3\xa9 ~ \x7e");
    h.SetPendingLog(entry + "\nm\x1b[2J\n");
    const Outcome outcome = Report(h, {"-m", "-s", "-f", "-d"});
    EXPECT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.out, "m?[1?, hi ?[31mRED?[0m ?]0;title?, a\tb??? <a@example.org>?, caf\xc3\xa9 ~ ~\n");
    EXPECT_EQ(outcome.notes, GoneNote("m?[2J"));
}

TEST(PendingReport, EmptyLogIsRemovedAndMissingLogIsNoError)
{
    {
        const TestHome h(HomeTree::Full);
        h.SetPendingLog("");
        EXPECT_EQ(Report(h, {"-m"}, true).result, 0);
        EXPECT_TRUE(h.PendingLogExists());
        const Outcome outcome = Report(h, {"-m"});
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(h.PendingLogExists());
    }
    {
        const TestHome h(HomeTree::Full);
        const Outcome outcome = Report(h, {"-m"});
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(h.PendingLogExists());
    }
}

TEST(PendingReport, UnreadableLogWritesNothingKeepsTheLogAndFails)
{
    for (const bool keepLog : {false, true}) {
        SCOPED_TRACE(keepLog);
        const TestHome h(HomeTree::Full);
        fs::create_directory(h.PendingLog());
        const Outcome outcome = Report(h, {"-m"}, keepLog);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.error,
                  "Can't open pending caceh file name '" + QuotePath(h.PendingLog()) + "': not a plain file.");
        EXPECT_TRUE(fs::is_directory(h.PendingLog()));
    }

    // A log without read permission, checked as an ordinary account.
    const TestHome h(HomeTree::Full);
    h.AddMail(h.PendingNew(), "m1", "Subject: s");
    h.SetPendingLog("m1\n");
    fs::permissions(h.PendingLog(), fs::perms::none);
    const std::string expected =
        "Can't open pending caceh file name '" + QuotePath(h.PendingLog()) + "': Permission denied.";
    EXPECT_EQ(StoppedAsAccount(h, "", expected), "");
    fs::permissions(h.PendingLog(), fs::perms::owner_read);
    EXPECT_EQ(h.PendingLogText(), "m1\n");
}

TEST(PendingReport, LogWithoutWritePermissionIsStillRemoved)
{
    const TestHome h(HomeTree::Full);
    h.AddMail(h.PendingNew(), "m1", "Subject: s");
    h.SetPendingLog("m1\n");
    fs::permissions(h.PendingLog(), fs::perms::owner_read);
    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                      UseFreshUser();
                      Halvo engine(h.Home().string());
                      std::ostringstream out;
                      if (engine.DoListPendingLog({"-s"}, false, out) != 0 || out.str() != "s\n")
                          return "[" + out.str() + "] " + engine.error();
                      return "";
                  },
                  Unprivileged(h)),
              "");
    EXPECT_FALSE(h.PendingLogExists());
}

// Runs a hook the first time the report flushes a line, that is while the
// walk is under way.
class HookedBuffer : public std::stringbuf {
public:
    explicit HookedBuffer(std::function<void()> hook) : hook(std::move(hook)) {}

protected:
    int sync() override
    {
        if (hook) {
            auto run = std::move(hook);
            hook = nullptr;
            run();
        }
        return std::stringbuf::sync();
    }

private:
    std::function<void()> hook;
};

// Appends as a filter running under another USER would, while the report runs.
int ReportWhileAppending(const TestHome& h, const std::string& name, std::string& out, std::string& error)
{
    UseFreshUser();
    Halvo appender(h.Home().string());
    UseFreshUser();
    Halvo engine(h.Home().string());
    HookedBuffer buffer([&] { appender.AddToPendingCache(h.PendingNew() / name); });
    std::ostream stream(&buffer);
    const int result = engine.DoListPendingLog({"-m"}, false, stream);
    out = buffer.str();
    error = engine.error();
    return result;
}

TEST(PendingReport, LinesAppendedDuringTheReportStayInTheLog)
{
    const struct {
        std::string log;
        std::string reported;
    } cases[] = {
        {"m1\nm2\n", "m1\nm2\n"},
        {"m1\nm2", "m1\nm2\n"},  // the last line had no line feed: the append runs on from it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const TestHome h(HomeTree::Full);
        for (const char* name : {"m1", "m2", "m3"})
            h.AddMail(h.PendingNew(), name, std::string("Subject: ") + name);
        h.SetPendingLog(c.log);
        fs::permissions(h.PendingLog(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

        std::string out, error;
        EXPECT_EQ(ReportWhileAppending(h, "m3", out, error), 0) << error;
        EXPECT_EQ(out, c.reported);
        EXPECT_EQ(h.PendingLogText(), "m3\n");
        EXPECT_EQ(fs::status(h.PendingLog()).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(halvo_test::ListDir(h.PerUser()),
                  (std::vector<std::string>{"incoming.log", "lists", "pending.lock", "pending.log"}));
        // No other account may open the appenders' lock, let alone hold it.
        EXPECT_EQ(fs::status(h.PerUser() / "pending.lock").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);

        const Outcome next = Report(h, {"-m"});
        EXPECT_EQ(next.out, "m3\n");
        EXPECT_FALSE(h.PendingLogExists());
    }
}

TEST(PendingReport, LogThatCannotBeClearedIsReportedAndKeptWhole)
{
    const TestHome h(HomeTree::Full);
    for (const char* name : {"m1", "m2", "m3"})
        h.AddMail(h.PendingNew(), name, std::string("Subject: ") + name);
    h.SetPendingLog("m1\nm2\n");
    fs::permissions(h.PerUser(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string removeError = "Can't remove pending log '" + QuotePath(h.PendingLog()) + "': Permission denied.";
    const std::string rewriteError = "Can't rewrite pending log '" + QuotePath(h.PendingLog()) + "': Permission denied.";

    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                      UseFreshUser();
                      Halvo engine(h.Home().string());
                      std::ostringstream out;
                      if (engine.DoListPendingLog({"-m"}, false, out) != -1 || out.str() != "m1\nm2\n" ||
                          engine.error() != removeError)
                          return "report: [" + out.str() + "] " + engine.error();
                      // With a line appended meanwhile the rest has to be rewritten.
                      std::string text, error;
                      if (ReportWhileAppending(h, "m3", text, error) != -1 || text != "m1\nm2\n" ||
                          error != rewriteError)
                          return "report while appending: [" + text + "] " + error;
                      return "";
                  },
                  Unprivileged(h)),
              "");
    EXPECT_EQ(h.PendingLogText(), "m1\nm2\nm3\n");
    EXPECT_EQ(halvo_test::ListDir(h.PerUser()),
              (std::vector<std::string>{"incoming.log", "lists", "pending.log"}));
}

TEST(PendingReport, ReportThatCannotBeWrittenKeepsTheLog)
{
    const TestHome h(HomeTree::Full);
    h.AddMail(h.PendingNew(), "m1", "Subject: s");
    h.SetPendingLog("m1\n");
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full.is_open());
    UseFreshUser();
    Halvo engine(h.Home().string());
    EXPECT_EQ(engine.DoListPendingLog({"-m", "-s"}, false, full), -1);
    EXPECT_EQ(engine.error(), "Can't write the pending report: No space left on device.");
    EXPECT_EQ(h.PendingLogText(), "m1\n");
}

TEST(PendingLogAppend, WritesTheDequotedNameOrReportsAFailedWrite)
{
    const TestHome h(HomeTree::Full);
    {
        UseFreshUser();
        Halvo engine(h.Home().string());
        engine.AddToPendingCache(h.PendingNew() / "1700000000.1.h\"o\"st");
        EXPECT_EQ(engine.error(), "");
        EXPECT_EQ(h.PendingLogText(), "1700000000.1.host\n");
    }

    // Room for a few bytes only, as on a full disk: the log keeps no torn line.
    ChildOptions smallFiles;
    smallFiles.fileSizeLimit = 22;
    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                      UseFreshUser();
                      Halvo engine(h.Home().string());
                      engine.AddToPendingCache(h.PendingNew() / "1700000002.2.host");
                      const std::string expected = "Can't write 'pending' file '\"pending.log\"': File too large.";
                      return engine.error() == expected ? "" : "error: " + engine.error();
                  },
                  smallFiles),
              "");
    EXPECT_EQ(h.PendingLogText(), "1700000000.1.host\n");
}

// Root reporting for an account makes the lock file the account's own:
// otherwise every later append of the account's filter would be refused.
TEST(PendingLogAppend, LockFileMadeByRootIsTheAccounts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const TestHome h(HomeTree::Full);
    h.AddMail(h.PendingNew(), "m1", "Subject: one");
    h.AddMail(h.PendingNew(), "m2", "Subject: two");
    h.SetPendingLog("m1\n");
    for (const auto& entry : fs::recursive_directory_iterator(h.Root()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(h.Root().c_str(), 65534, 65534), 0);

    const Outcome report = Report(h, {"-m"});
    EXPECT_EQ(report.out, "m1\n");
    EXPECT_EQ(report.error, "");
    struct stat lock {};
    ASSERT_EQ(::stat((h.PerUser() / "pending.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 65534u);
    EXPECT_EQ(lock.st_gid, 65534u);

    ChildOptions nobody;
    nobody.unprivileged = true;
    EXPECT_EQ(InChild(
                  [&] {
                      UseFreshUser();
                      Halvo engine(h.Home().string());
                      engine.AddToPendingCache(h.PendingNew() / "m2");
                      return engine.error();
                  },
                  nobody),
              "");
    EXPECT_EQ(h.PendingLogText(), "m2\n");
}

// Reports under several user words replace the log back to back while one
// engine appends: every line is reported. Reports under different words may
// list a line twice; losing one is the fault.
TEST(PendingLogAppend, ConcurrentAppenderLosesNoLineToTheReports)
{
    constexpr int Count = 1500;
    constexpr int Reporters = 4;
    const TestHome h(HomeTree::Full);
    std::vector<std::string> names;
    for (int i = 0; i < Count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "1700000000.%05d.host", i);
        names.push_back(name);
        h.AddMail(h.PendingNew(), name, "Subject: s");
    }

    const std::string appenderUser = halvo_test::UniqueUser("appender");
    // Forked before the reporters' threads start.
    halvo_test::ForkedChild appender([&](halvo_test::ForkedChild& c) {
        std::string failure;
        {
            Halvo engine(h.Home().string(), LockPolicy{appenderUser, std::nullopt});
            for (const auto& name : names)
                engine.AddToPendingCache(h.PendingNew() / name);
            failure = engine.error();
        }
        c.Send(failure);
    });

    std::atomic<bool> appenderDone{false};
    std::vector<std::vector<std::string>> reported(Reporters);
    std::vector<std::string> failures(Reporters);
    std::vector<std::thread> reporters;
    for (int r = 0; r < Reporters; ++r) {
        reporters.emplace_back([&, r] {
            Halvo engine(h.Home().string(), LockPolicy{halvo_test::UniqueUser("report"), std::nullopt});
            // One more report once the appender has ended: it finds every line left.
            for (bool last = false; !last;) {
                last = appenderDone.load();
                std::ostringstream out;
                if (engine.DoListPendingLog({"-m"}, false, out) != 0) {
                    failures[r] = engine.error();
                    return;
                }
                std::istringstream lines(out.str());
                for (std::string line; std::getline(lines, line);)
                    reported[r].push_back(line);
            }
        });
    }
    const std::optional<std::string> appenderFailure = appender.Receive(std::chrono::minutes(5));
    const int appenderStatus = appender.Wait();
    appenderDone = true;
    for (std::thread& reporter : reporters)
        reporter.join();

    EXPECT_EQ(appenderFailure, "");
    EXPECT_EQ(appenderStatus, 0);
    std::set<std::string> all;
    for (int r = 0; r < Reporters; ++r) {
        EXPECT_EQ(failures[r], "");
        all.insert(reported[r].begin(), reported[r].end());
    }
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()), names);
    EXPECT_FALSE(h.PendingLogExists());
}

}  // namespace
