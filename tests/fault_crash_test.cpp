// A filter run killed at any moment leaves no partial or doubled mail in "new",
// no lock that blocks the next run and no damage to what was there before; and
// a stored mail is on disk before the run reports it delivered.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Which of the reference texts a stored file is; empty when none.
std::string Identify(const std::map<std::string, std::string>& references, const std::string& text)
{
    for (const auto& [name, reference] : references)
        if (text == reference)
            return name;
    return "";
}

TEST(CrashDuringDelivery, KilledRunsLeaveNoPartialOrDoubledMail)
{
    TestHome home(HomeTree::PerUser, CrashLists);
    const std::string user = UniqueUser("crash");
    const std::string accepted = BigMail("<big@good.example>", "big accepted", 3 << 20);
    const std::string deferred = BigMail("Stranger <big@elsewhere.example>", "big deferred", 3 << 20);
    const std::string small = MakeMail({"From: small@good.example", "Subject: small"}, "hello\n");

    // What complete runs store, and how long a complete run of a big mail takes.
    std::map<std::string, std::string> references;
    double runTime = 0;
    {
        TestHome reference(HomeTree::PerUser, CrashLists);
        for (const auto& [name, mail] :
             std::map<std::string, std::string>{{"accepted", accepted}, {"deferred", deferred}, {"small", small}}) {
            const auto start = std::chrono::steady_clock::now();
            const ProgramResult r = reference.Filter(mail, user);
            runTime = std::max(runTime, Seconds(std::chrono::steady_clock::now() - start));
            ASSERT_EQ(r.status, 0) << name << ": " << r.err;
            std::string stored;
            for (const fs::path& folder : {reference.Inbox(), reference.Pending()})
                for (const auto& [file, text] : FolderFiles(folder))
                    if (Identify(references, text).empty())
                        stored = text;
            ASSERT_FALSE(stored.empty()) << name;
            references[name] = stored;
        }
    }

    std::mt19937 random(12345);
    // The upper bound of the delay follows the runs: a run that ended before
    // its kill shortens it, a killed one lengthens it, so that the kills keep
    // landing inside runs however loaded the machine is.
    double maxDelay = runTime * 1.1;
    std::map<std::string, int> completedRuns;  // complete runs per mail
    std::map<std::string, int> allRuns;
    int killed = 0;

    double maxWriteDelay = runTime * 0.3;
    int killedWriting = 0;
    // A stored mail is written in a few milliseconds, so a loaded machine can
    // let many runs end before their kill: a few more rounds are run while
    // too few kills have landed.
    int round = 0;
    for (; round < 40 && (round < 30 || killed < 10 || killedWriting < 5); ++round) {
        // Even rounds: a kill at a random moment of the run. Odd rounds: a kill
        // a random moment after the mail file has appeared in "tmp".
        const bool whileWriting = round % 2 == 1;
        const std::string name = (round / 2) % 2 == 0 ? "accepted" : "deferred";
        const fs::path tmp = (name == "accepted" ? home.Inbox() : home.Pending()) / "tmp";
        const size_t tmpBefore = ListDir(tmp).size();
        const std::string logBefore = ReadFile(home.IncomingLog());
        std::map<std::string, std::string> before = FolderFiles(home.Inbox());
        for (const auto& [file, text] : FolderFiles(home.Pending()))
            before[".Pending/" + file] = text;

        RunningProgram child(HALVO_FILTER_BIN, home.Options(name == "accepted" ? accepted : deferred, user));
        double& bound = whileWriting ? maxWriteDelay : maxDelay;
        if (whileWriting) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(runTime * 3 + 10);
            while (ListDir(tmp).size() == tmpBefore && !child.Ended() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::uniform_real_distribution<double>(0.0, bound)(random)));
        const bool endedFirst = child.Ended();
        bound = endedFirst ? bound * 0.6 : std::min(bound * 1.1, runTime * 3);
        if (whileWriting && !endedFirst)
            ++killedWriting;
        child.Kill(SIGKILL);
        const ProgramResult r = child.Wait(120);
        ++allRuns[name];
        if (endedFirst) {
            ASSERT_EQ(r.status, 0) << r.err;
            ++completedRuns[name];
        } else {
            ++killed;
        }

        // The next run is not blocked by a lock the killed run held.
        const auto start = std::chrono::steady_clock::now();
        const ProgramResult next = home.Filter(small, user);
        ASSERT_EQ(next.status, 0) << "round " << round << ": " << next.err;
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start), runTime + 30) << "round " << round;
        ++completedRuns["small"];
        ++allRuns["small"];

        // What was stored before is untouched; every record is whole and the
        // old ones come first, unchanged.
        const std::string log = ReadFile(home.IncomingLog());
        ASSERT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << "round " << round << ": old records changed";
        std::vector<Record> records;
        ASSERT_TRUE(SplitRecords(log, &records)) << "round " << round;
        std::map<std::string, std::string> after = FolderFiles(home.Inbox());
        for (const auto& [file, text] : FolderFiles(home.Pending()))
            after[".Pending/" + file] = text;
        for (const auto& [file, text] : before) {
            ASSERT_EQ(after.count(file), 1u) << "round " << round << ": " << file << " vanished";
            ASSERT_EQ(after[file], text) << "round " << round << ": " << file << " changed";
        }

        // Every file in "new" is a whole mail; a run stores at most one.
        std::map<std::string, int> storedPerMail;
        for (const auto& [file, text] : after) {
            const std::string which = Identify(references, text);
            ASSERT_FALSE(which.empty()) << "round " << round << ": " << file << " is no whole mail ("
                                        << text.size() << " bytes)";
            ASSERT_EQ(file.rfind(".Pending/", 0) == 0, which == "deferred") << file << " in the wrong folder";
            ++storedPerMail[which];
        }
        for (const auto& [which, runs] : allRuns) {
            EXPECT_GE(storedPerMail[which], completedRuns[which]) << which << ": a complete run stored nothing";
            EXPECT_LE(storedPerMail[which], runs) << which << ": more files than runs";
        }

        // Every pending-log line names a deferred mail, each at most once: a
        // report never trips over a line whose mail is not there.
        std::istringstream pending(ReadFile(home.PendingLog()));
        std::set<std::string> lines;
        for (std::string line; std::getline(pending, line);) {
            EXPECT_TRUE(lines.insert(line).second) << "pending line twice: " << line;
            EXPECT_EQ(after.count(".Pending/" + line), 1u) << "pending line without its mail: " << line;
        }
    }
    EXPECT_FALSE(fs::exists(LockFileOf(user)));
    // The random delays must have hit runs in progress, or nothing was tested.
    EXPECT_GE(killed, 10);
    EXPECT_GE(killedWriting, 5);
    std::cout << "killed " << killed << " of " << round << " runs, " << killedWriting
              << " of them after the mail file was begun; files left in tmp: " << ListDir(home.Inbox() / "tmp").size()
              << " + " << ListDir(home.Pending() / "tmp").size() << std::endl;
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
