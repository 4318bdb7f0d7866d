// A filter run killed at each step of storing a mail leaves no partial or doubled mail in "new",
// no lock that blocks the next run and no damage to what was there before; and
// a stored mail is on disk before the run reports it delivered.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "lock_file.h"
#include "test_home.h"

namespace fs = std::filesystem;
using namespace halvo_test;

namespace {

const Lists CrashLists{"", "", "big@good\\.example\nsmall@good\\.example\n"};

std::string BigMail(const std::string& from, const std::string& subject, size_t bytes)
{
    std::string body;
    body.reserve(bytes + 100);
    for (int line = 0; body.size() < bytes; ++line)
        body += "big mail line " + std::to_string(line) + " ..........................................\r\n";
    return MakeMail({"From: " + from, "Subject: " + subject, "Date: Mon, 14 Dec 2026 09:00:00 +0000"}, body,
                    "\r\n");
}

// Which of the reference texts a stored file is; empty when none.
std::string Identify(const std::map<std::string, std::string>& references, const std::string& text)
{
    for (const auto& [name, reference] : references)
        if (text == reference)
            return name;
    return "";
}

// Every stored file of both folders, the pending folder's under ".Pending/".
std::map<std::string, std::string> StoredFiles(const TestHome& home, const std::string& sub = "new")
{
    std::map<std::string, std::string> files = FolderFiles(home.Inbox(), sub);
    for (const auto& [file, text] : FolderFiles(home.Pending(), sub))
        files[".Pending/" + file] = text;
    return files;
}

// Starts the test build of the filter that stops itself at `point`, waits
// until it has stopped there and kills it. False when it ended first.
::testing::AssertionResult KillAt(const TestHome& home, const std::string& mail, const std::string& user,
                                  const std::string& point)
{
    ProgramOptions options = home.Options(mail, user);
    options.env["HALVO_TEST_PAUSE_AT"] = point;
    RunningProgram child(HALVO_FILTER_PAUSED_BIN, options);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WSTOPPED | WEXITED | WNOWAIT) != 0)
        return ::testing::AssertionFailure() << "waitid: " << std::strerror(errno);
    const bool stopped = info.si_code == CLD_STOPPED;
    child.Kill(SIGKILL);
    const ProgramResult r = child.Wait(120);
    if (!stopped)
        return ::testing::AssertionFailure() << "the run ended before " << point << ": status " << r.status << ", "
                                             << r.err;
    if (r.signal != SIGKILL)
        return ::testing::AssertionFailure() << "the stopped run was not killed: signal " << r.signal;
    return ::testing::AssertionSuccess();
}

// A run killed at each step of storing its mail, then run again as the mail
// host retries it: "new" only ever holds whole mails, what was there stays,
// a mail is in "new" once the kill came after its rename, and the retry stores
// exactly one more copy. No killed run leaves a lock that blocks the retry.
TEST(CrashDuringDelivery, KilledAtEachStepLeavesNoPartialOrDoubledMail)
{
    TestHome home(HomeTree::Full, CrashLists);
    const std::string user = UniqueUser("crash");
    const std::map<std::string, std::string> mails = {
        {"accepted", BigMail("<big@good.example>", "big accepted", 256 << 10)},
        {"deferred", BigMail("Stranger <big@elsewhere.example>", "big deferred", 256 << 10)},
    };

    // What complete runs store.
    std::map<std::string, std::string> references;
    {
        TestHome reference(HomeTree::PerUser, CrashLists);
        for (const auto& [name, mail] : mails) {
            const ProgramResult r = reference.Filter(mail, user);
            ASSERT_EQ(r.status, 0) << name << ": " << r.err;
            for (const auto& [file, text] : StoredFiles(reference))
                if (Identify(references, text).empty())
                    references[name] = text;
            ASSERT_EQ(references.count(name), 1u) << name << " stored nothing";
        }
    }

    const struct {
        const char* point;
        bool inNew;  // the killed run's mail is already in "new"
    } steps[] = {
        {"tmp-open", false}, {"tmp-write", false}, {"tmp-synced", false}, {"new-renamed", true}, {"new-synced", true},
    };
    std::map<std::string, int> copies;  // expected files in "new" per mail
    int retriesDeferred = 0;
    for (const auto& [name, mail] : mails) {
        const fs::path folder = name == "accepted" ? home.Inbox() : home.Pending();
        for (const auto& step : steps) {
            SCOPED_TRACE(name + " killed at " + step.point);
            const std::map<std::string, std::string> before = StoredFiles(home);
            const std::string logBefore = ReadFile(home.IncomingLog());
            const std::vector<std::string> tmpBefore = ListDir(folder / "tmp");

            ASSERT_TRUE(KillAt(home, mail, user, step.point));
            copies[name] += step.inNew ? 1 : 0;
            if (std::string(step.point) == "tmp-write") {
                // The kill came while the file was half written.
                std::vector<std::string> begun;
                for (const auto& [file, text] : FolderFiles(folder, "tmp"))
                    if (std::find(tmpBefore.begin(), tmpBefore.end(), file) == tmpBefore.end())
                        begun.push_back(text);
                ASSERT_EQ(begun.size(), 1u);
                EXPECT_LT(begun[0].size(), references[name].size());
                EXPECT_EQ(references[name].compare(0, begun[0].size(), begun[0]), 0);
            }
            const std::map<std::string, std::string> afterKill = StoredFiles(home);

            const ProgramResult retry = home.Filter(mail, user);
            ASSERT_EQ(retry.status, 0) << retry.err;
            ++copies[name];
            retriesDeferred += name == "deferred" ? 1 : 0;

            // What was stored before is untouched; every record is whole and
            // the old ones come first, unchanged.
            const std::string log = ReadFile(home.IncomingLog());
            ASSERT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << "old records changed";
            std::vector<Record> records;
            ASSERT_TRUE(SplitRecords(log, &records));
            const std::map<std::string, std::string> after = StoredFiles(home);
            for (const auto& [file, text] : before) {
                ASSERT_EQ(after.count(file), 1u) << file << " vanished";
                EXPECT_EQ(after.at(file), text) << file << " changed";
            }
            EXPECT_EQ(after.size(), afterKill.size() + 1) << "the retry stores exactly one file";

            // Every file in "new" is a whole mail in its own folder, as many
            // of each as the kills and retries stored.
            std::map<std::string, int> stored;
            for (const auto& [file, text] : after) {
                const std::string which = Identify(references, text);
                ASSERT_FALSE(which.empty()) << file << " is no whole mail (" << text.size() << " bytes)";
                EXPECT_EQ(file.rfind(".Pending/", 0) == 0, which == "deferred") << file << " in the wrong folder";
                ++stored[which];
            }
            EXPECT_EQ(stored, copies);

            // Pending-log lines come from complete runs only, each naming its
            // mail once.
            std::istringstream pending(ReadFile(home.PendingLog()));
            std::set<std::string> lines;
            for (std::string line; std::getline(pending, line);) {
                EXPECT_TRUE(lines.insert(line).second) << "pending line twice: " << line;
                EXPECT_EQ(after.count(".Pending/" + line), 1u) << "pending line without its mail: " << line;
            }
            EXPECT_EQ(lines.size(), static_cast<size_t>(retriesDeferred));
        }
    }
    EXPECT_FALSE(fs::exists(LockFileOf(user)));
}

// A system-call trace of one delivery: the mail file is flushed to disk before
// it is renamed into "new", and "new" itself before the program ends.
class SyncTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists("/usr/bin/strace"))
            GTEST_SKIP() << "strace is not installed";
    }

    // Runs the filter under strace and returns the trace lines.
    std::vector<std::string> Trace(const TestHome& home, const std::string& mail, ProgramResult* result)
    {
        ProgramOptions options = home.Options(mail, UniqueUser("sync"));
        options.args = {"-f", "-y", "-qq", "-s", "0", "-o", (scratch.Path() / "trace").string(), "-e",
                        "trace=open,openat,creat,write,fsync,fdatasync,sync_file_range,rename,renameat,renameat2,"
                        "link,linkat,exit_group",
                        HALVO_FILTER_BIN};
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
        *result = RunProgram("/usr/bin/strace", options);
        if (result->err.find("strace: ") != std::string::npos && result->err.find("ptrace") != std::string::npos)
            return {};
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(scratch.Path() / "trace"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void CheckSynced(const TestHome& home, const std::string& mail, const fs::path& folder)
    {
        ProgramResult result;
        const std::vector<std::string> lines = Trace(home, mail, &result);
        if (lines.empty())
            GTEST_SKIP() << "strace cannot trace here: " << result.err;
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> stored = ListDir(folder / "new");
        ASSERT_EQ(stored.size(), 1u);
        const fs::path real = fs::canonical(folder);  // strace shows descriptors by their real path
        const std::string tmpPath = (real / "tmp" / stored[0]).string();
        const std::string newDir = (real / "new").string();

        auto find = [&](size_t from, const std::regex& pattern) {
            for (size_t i = from; i < lines.size(); ++i)
                if (std::regex_search(lines[i], pattern))
                    return i;
            return lines.size();
        };
        auto quoted = [](const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
        const size_t moved = find(0, std::regex("(rename|link)[a-z0-9]*\\(.*tmp/" + quoted(stored[0]) + "\".*\\) += 0"));
        ASSERT_LT(moved, lines.size()) << "no rename of " << tmpPath << " found in the trace";
        const std::regex fileSync("(fsync|fdatasync)\\([0-9]+<" + quoted(tmpPath) + ">\\) += 0");
        EXPECT_LT(find(0, fileSync), moved) << "the mail file is not flushed before it is renamed into new";
        const std::regex dirSync("(fsync|fdatasync)\\([0-9]+<" + quoted(newDir) + "/?>\\) += 0");
        const size_t dirSynced = find(moved, dirSync);
        const size_t exited = find(moved, std::regex("exit_group"));
        EXPECT_LT(dirSynced, lines.size()) << "\"new\" is not flushed after the rename";
        EXPECT_LT(dirSynced, exited) << "\"new\" is flushed only after the program reported success";
    }

    TempDir scratch;
};

TEST_F(SyncTrace, AcceptedMailIsOnDiskBeforeSuccess)
{
    TestHome home(HomeTree::Full, CrashLists);
    CheckSynced(home, MakeMail({"From: small@good.example", "Subject: sync"}, "body\n"), home.Inbox());
}

TEST_F(SyncTrace, DeferredMailIsOnDiskBeforeSuccess)
{
    TestHome home(HomeTree::Full, CrashLists);
    CheckSynced(home, MakeMail({"From: someone@else.example", "Subject: sync"}, "body\n"), home.Pending());
}

}  // namespace
