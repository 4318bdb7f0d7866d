// Many filter runs at once for one home: every mail is judged, recorded and
// stored exactly once, the lock keeps runs of one user word apart, and a
// pending report running alongside neither repeats nor loses a deferral.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "lock_file.h"
#include "test_home.h"

namespace fs = std::filesystem;
using namespace halvo_test;

namespace {

enum class Kind { Accept, Defer, Drop, Bounce, NoFrom };

const Lists TestLists{
    "bounce[0-9]*@spam\\.example\n",
    ".*@black\\.example\n",
    "friend[0-9]*@good\\.example\n",
};

struct TestMail {
    Kind kind;
    std::string subject;
    std::string text;
};

std::string Subject(int id)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "load test mail %03d", id);
    return buffer;
}

// A mix of verdicts, sizes and line ends; kindOf picks the verdict of mail i.
std::vector<TestMail> MakeMails(int count, Kind (*kindOf)(int))
{
    std::vector<TestMail> mails;
    for (int i = 0; i < count; ++i) {
        TestMail mail{kindOf(i), Subject(i), ""};
        std::vector<std::string> header{"Date: Mon, 14 Dec 2026 10:00:" + std::to_string(10 + i % 50) + " +0000"};
        const std::string n = std::to_string(i);
        switch (mail.kind) {
        case Kind::Accept: header.push_back("From: \"Friend " + n + "\" <friend" + n + "@good.example>"); break;
        case Kind::Defer: header.push_back("From: stranger" + n + "@other.example"); break;
        case Kind::Drop: header.push_back("From: Spammer <s" + n + "@black.example>"); break;
        case Kind::Bounce: header.push_back("From: <bounce" + n + "@spam.example>"); break;
        case Kind::NoFrom: break;
        }
        header.push_back("To: someone@host.example");
        header.push_back("Subject: " + mail.subject);
        header.push_back("Message-ID: <" + n + ".stress@test.example>");
        std::string body;
        const int lines = 5 + (i % 7) * 400;
        for (int k = 0; k < lines; ++k)
            body += "line " + std::to_string(k) + " of mail " + n + (i % 3 == 0 ? "\r\n" : "\n");
        mail.text = MakeMail(header, body, i % 3 == 0 ? "\r\n" : "\n");
        mails.push_back(mail);
    }
    return mails;
}

Kind MixedKind(int i)
{
    static const Kind kinds[] = {Kind::Accept, Kind::Defer, Kind::Drop, Kind::Bounce, Kind::NoFrom};
    return kinds[i % 5];
}

Kind MostlyDeferred(int i)
{
    return i % 5 == 0 ? Kind::Accept : (i % 2 == 0 ? Kind::NoFrom : Kind::Defer);
}

bool Stored(Kind kind)
{
    return kind == Kind::Accept || kind == Kind::Defer || kind == Kind::NoFrom;
}

bool Deferred(Kind kind)
{
    return kind == Kind::Defer || kind == Kind::NoFrom;
}

// What a run on its own does with a mail: the reference for the runs at once.
struct Reference {
    int status = -1;
    std::string record;
    std::string stored;  // the stored text; empty when nothing is stored
};

std::string RecordText(const Record& r)
{
    return "Date: " + r.date + "\nFrom: " + r.from + "\nSubject: " + r.subject + "\nStatus: " + r.status + "\n\n";
}

const std::string* FindSubject(const std::map<std::string, const TestMail*>& bySubject, const std::string& text,
                               const TestMail** mail)
{
    for (const auto& [subject, m] : bySubject) {
        if (text.find("Subject: " + subject + "\n") != std::string::npos) {
            *mail = m;
            return &subject;
        }
    }
    return nullptr;
}

class Concurrency : public ::testing::Test {
protected:
    // Runs each mail alone in a fresh home and keeps what it produced.
    static std::map<std::string, Reference> ReferenceRuns(const std::vector<TestMail>& mails)
    {
        std::map<std::string, Reference> references;
        TestHome home(HomeTree::PerUser, TestLists);
        const std::string user = UniqueUser("ref");
        for (const TestMail& mail : mails) {
            const auto before = FolderFiles(home.Inbox());
            const auto beforePending = FolderFiles(home.Pending());
            const std::string logBefore = ReadFile(home.IncomingLog());
            const ProgramResult r = home.Filter(mail.text, user);
            Reference ref;
            ref.status = r.status;
            ref.record = ReadFile(home.IncomingLog()).substr(logBefore.size());
            for (const auto& folder : {FolderFiles(home.Inbox()), FolderFiles(home.Pending())})
                for (const auto& [name, text] : folder)
                    if (before.count(name) == 0 && beforePending.count(name) == 0)
                        ref.stored = text;
            references[mail.subject] = ref;
        }
        return references;
    }

    // The outcome of the runs at once, mail by mail, against the reference.
    static void CheckOutcome(const TestHome& home, const std::vector<TestMail>& mails,
                             const std::vector<ProgramResult>& results,
                             const std::map<std::string, Reference>& references)
    {
        ASSERT_EQ(results.size(), mails.size());
        std::map<std::string, const TestMail*> bySubject;
        for (const TestMail& mail : mails)
            bySubject[mail.subject] = &mail;

        for (size_t i = 0; i < mails.size(); ++i) {
            const Reference& ref = references.at(mails[i].subject);
            EXPECT_EQ(results[i].signal, 0) << mails[i].subject;
            EXPECT_EQ(results[i].status, mails[i].kind == Kind::Bounce ? 255 : 0) << mails[i].subject;
            EXPECT_EQ(results[i].status, ref.status) << mails[i].subject;
            EXPECT_EQ(results[i].out, "") << mails[i].subject;
            EXPECT_EQ(results[i].err, "") << mails[i].subject;
        }

        // One whole record per mail, as the run alone wrote it.
        std::vector<Record> records;
        ASSERT_TRUE(SplitRecords(ReadFile(home.IncomingLog()), &records));
        EXPECT_EQ(records.size(), mails.size());
        std::map<std::string, int> recordCount;
        for (const Record& record : records) {
            ++recordCount[record.subject];
            ASSERT_EQ(bySubject.count(record.subject), 1u) << "record of an unknown mail: " << record.subject;
            EXPECT_EQ(RecordText(record), references.at(record.subject).record);
        }
        for (const TestMail& mail : mails)
            EXPECT_EQ(recordCount[mail.subject], 1) << mail.subject;

        // Every stored mail once, in its folder, byte for byte as stored alone.
        std::map<std::string, int> storedCount;
        std::set<std::string> pendingNames;
        for (const fs::path& folder : {home.Inbox(), home.Pending()}) {
            for (const auto& [name, text] : FolderFiles(folder)) {
                const TestMail* mail = nullptr;
                const std::string* subject = FindSubject(bySubject, text, &mail);
                ASSERT_NE(subject, nullptr) << "unknown file " << name;
                ++storedCount[*subject];
                EXPECT_TRUE(Stored(mail->kind)) << *subject << " stored although its verdict stores nothing";
                EXPECT_EQ(folder == home.Pending(), Deferred(mail->kind)) << *subject << " in the wrong folder";
                EXPECT_EQ(text, references.at(*subject).stored) << *subject << " differs from a run on its own";
                if (folder == home.Pending())
                    pendingNames.insert(name);
            }
            EXPECT_EQ(ListDir(folder / "tmp"), std::vector<std::string>{}) << folder;
            EXPECT_EQ(ListDir(folder / "cur"), std::vector<std::string>{}) << folder;
        }
        for (const TestMail& mail : mails)
            EXPECT_EQ(storedCount[mail.subject], Stored(mail.kind) ? 1 : 0) << mail.subject;

        // One pending-log line per deferral, naming its file.
        std::istringstream pendingLog(ReadFile(home.PendingLog()));
        std::multiset<std::string> lines;
        for (std::string line; std::getline(pendingLog, line);)
            lines.insert(line);
        EXPECT_EQ(lines, std::multiset<std::string>(pendingNames.begin(), pendingNames.end()));
    }

    // Lock holds per lock file from the trace: each hold is followed by its own
    // release before the next hold begins.
    static void CheckLockTrace(const fs::path& trace, const std::map<std::string, int>& runsPerUser)
    {
        std::istringstream in(ReadFile(trace));
        std::map<std::string, std::string> holder;  // lock file -> pid holding it, "" when free
        std::map<std::string, int> holds;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string kind, path, pid;
            fields >> kind >> path >> pid;
            if (kind == "A") {
                ASSERT_EQ(holder[path], "") << "pid " << pid << " took " << path << " while pid " << holder[path]
                                            << " held it";
                holder[path] = pid;
                ++holds[path];
            } else {
                ASSERT_EQ(kind, "R") << line;
                ASSERT_EQ(holder[path], pid) << "pid " << pid << " released " << path << " that it did not hold";
                holder[path] = "";
            }
        }
        for (const auto& [user, runs] : runsPerUser) {
            const std::string path = LockFileOf(user).string();
            EXPECT_EQ(holds[path], runs) << path;
            EXPECT_EQ(holder[path], "") << path << " still held at the end";
            EXPECT_FALSE(fs::exists(LockFileOf(user))) << "lock file left behind: " << path;
        }
    }

    // Starts one run per mail, all at once, and waits for them all.
    static std::vector<ProgramResult> RunAll(const TestHome& home, const std::vector<TestMail>& mails,
                                             const std::vector<std::string>& users, const fs::path& trace)
    {
        std::vector<std::unique_ptr<RunningProgram>> children;
        for (size_t i = 0; i < mails.size(); ++i) {
            ProgramOptions options = home.Options(mails[i].text, users[i % users.size()]);
            options.env["HALVO_LOCK_TRACE"] = trace.string();
            children.push_back(std::make_unique<RunningProgram>(HALVO_FILTER_TRACED_BIN, options));
        }
        std::vector<ProgramResult> results;
        for (auto& child : children) {
            results.push_back(child->Wait(600));
            EXPECT_FALSE(child->TimedOut()) << "a run never ended";
        }
        return results;
    }

    // ctest runs this whole suite in one process (tests/CMakeLists.txt), so
    // the reference runs are made once, not once per test.
    static void SetUpTestSuite()
    {
        mails = new std::vector<TestMail>(MakeMails(60, MixedKind));
        references = new std::map<std::string, Reference>(ReferenceRuns(*mails));
    }
    static void TearDownTestSuite()
    {
        delete mails;
        delete references;
    }

    static std::vector<TestMail>* mails;
    static std::map<std::string, Reference>* references;
};

std::vector<TestMail>* Concurrency::mails = nullptr;
std::map<std::string, Reference>* Concurrency::references = nullptr;

TEST_F(Concurrency, ReferenceRunsStoreWhatTheVerdictSays)
{
    for (const TestMail& mail : *mails) {
        const Reference& ref = references->at(mail.subject);
        EXPECT_EQ(ref.status, mail.kind == Kind::Bounce ? 255 : 0) << mail.subject;
        EXPECT_EQ(ref.stored.empty(), !Stored(mail.kind)) << mail.subject;
        EXPECT_EQ(ref.stored.find('\r'), std::string::npos) << mail.subject;
    }
}

// All runs share one user word: one lock file serialises them.
TEST_F(Concurrency, SixtyRunsWithOneUserWord)
{
    TestHome home(HomeTree::PerUser, TestLists);  // the first run creates the Maildir under the lock
    TempDir scratch;
    const fs::path trace = scratch.Path() / "lock.trace";
    const std::string user = UniqueUser("same");

    const std::vector<ProgramResult> results = RunAll(home, *mails, {user}, trace);

    CheckOutcome(home, *mails, results, *references);
    CheckLockTrace(trace, {{user, static_cast<int>(mails->size())}});
}

// Runs under four user words: each word has its own lock, so runs of different
// words work on the home at the same time and only the files keep them apart.
TEST_F(Concurrency, SixtyRunsWithMixedUserWords)
{
    TestHome home(HomeTree::Full, TestLists);
    TempDir scratch;
    const fs::path trace = scratch.Path() / "lock.trace";
    std::vector<std::string> users;
    std::map<std::string, int> runsPerUser;
    for (int k = 0; k < 4; ++k)
        users.push_back(UniqueUser("mixed"));
    for (size_t i = 0; i < mails->size(); ++i)
        ++runsPerUser[users[i % users.size()]];

    const std::vector<ProgramResult> results = RunAll(home, *mails, users, trace);

    CheckOutcome(home, *mails, results, *references);
    CheckLockTrace(trace, runsPerUser);
}

// Runs under several user words on a home that has neither the per-user
// directory nor the Maildir: several of them find the trees missing at the
// same moment, and none may fail for it.
TEST(ConcurrentFirstDelivery, FreshHomeWithMixedUserWords)
{
    const std::vector<TestMail> mails = MakeMails(60, MixedKind);
    for (int round = 0; round < 3; ++round) {
        TempDir home;
        std::vector<std::string> users;
        for (int k = 0; k < 6; ++k)
            users.push_back(UniqueUser("fresh"));
        std::vector<std::unique_ptr<RunningProgram>> children;
        for (size_t i = 0; i < mails.size(); ++i) {
            ProgramOptions options;
            options.input = mails[i].text;
            options.env["HOME"] = home.String();
            options.env["USER"] = users[i % users.size()];
            children.push_back(std::make_unique<RunningProgram>(HALVO_FILTER_BIN, options));
        }
        for (size_t i = 0; i < children.size(); ++i) {
            const ProgramResult r = children[i]->Wait(600);
            // With empty lists every mail is deferred.
            EXPECT_EQ(r.status, 0) << "round " << round << ", " << mails[i].subject << ": " << r.err;
            EXPECT_EQ(r.err, "") << mails[i].subject;
        }
        std::vector<Record> records;
        ASSERT_TRUE(SplitRecords(ReadFile(home.Path() / ".halvo" / "incoming.log"), &records));
        EXPECT_EQ(records.size(), mails.size());
        EXPECT_EQ(ListDir(home.Path() / "Maildir" / ".Pending" / "new").size(), mails.size());
        EXPECT_EQ(ListDir(home.Path()), (std::vector<std::string>{".halvo", "Maildir"}));
        EXPECT_EQ(ListDir(home.Path() / ".halvo" / "lists"),
                  (std::vector<std::string>{"blacklist", "bouncelist", "whitelist"}));
        for (const std::string& user : users)
            EXPECT_FALSE(fs::exists(LockFileOf(user)));
    }
}

// halvo-pending reports and removes the pending log again and again while
// deferrals arrive: every deferred mail is reported exactly once. The filter
// runs use the report's user word, or other words whose lock does not keep
// them away from the report.
class ConcurrentPendingReport : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentPendingReport, NothingTwiceNothingLost)
{
    const bool sameUserWord = GetParam();
    TestHome home(!sameUserWord ? HomeTree::Full : HomeTree::PerUser, TestLists);
    const std::string user = UniqueUser("pend");
    std::vector<std::string> filterUsers{user};
    if (!sameUserWord)
        filterUsers = {UniqueUser("pendf"), UniqueUser("pendf"), UniqueUser("pendf")};
    const std::vector<TestMail> mails = MakeMails(50, MostlyDeferred);

    std::vector<std::unique_ptr<RunningProgram>> filters;
    for (size_t i = 0; i < mails.size(); ++i)
        filters.push_back(
            std::make_unique<RunningProgram>(HALVO_FILTER_BIN, home.Options(mails[i].text, filterUsers[i % filterUsers.size()])));

    std::multiset<std::string> reported;
    auto report = [&] {
        ProgramOptions options;
        options.args = {"-m"};
        options.env["HOME"] = home.Home().string();
        options.env["USER"] = user;
        const ProgramResult r = RunProgram(HALVO_PENDING_BIN, options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);)
            reported.insert(line);
    };
    int reports = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        bool running = false;
        for (auto& filter : filters)
            running = running || !filter->Ended();
        if (!running || std::chrono::steady_clock::now() > deadline)
            break;
        report();
        ++reports;
    }
    for (size_t i = 0; i < filters.size(); ++i) {
        const ProgramResult r = filters[i]->Wait(60);
        EXPECT_EQ(r.status, 0) << mails[i].subject << ": " << r.err;
    }
    const size_t reportedAlongside = reported.size();
    report();
    EXPECT_GE(reports, 1) << "the report never ran alongside the filter runs";
    std::cout << reports << " reports alongside the filter runs listed " << reportedAlongside << " mails" << std::endl;

    std::multiset<std::string> expected;
    for (const std::string& name : ListDir(home.Pending() / "new"))
        expected.insert(name);
    size_t deferrals = 0;
    for (const TestMail& mail : mails)
        deferrals += Deferred(mail.kind) ? 1 : 0;
    EXPECT_EQ(expected.size(), deferrals);
    EXPECT_EQ(reported, expected);
    EXPECT_FALSE(fs::exists(home.PendingLog())) << "the last complete report removes the pending log";
    for (const std::string& word : filterUsers)
        EXPECT_FALSE(fs::exists(LockFileOf(word)));
}

INSTANTIATE_TEST_SUITE_P(UserWords, ConcurrentPendingReport, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SameAsFilters" : "OtherThanFilters"; });

}  // namespace
