// Full disks and write limits: the filter says so (status 75, "Halvo error: "),
// stores no cut mail, leaves no cut record that reads as a whole one, and
// delivers the same mail normally once there is room again.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "lock_file.h"
#include "test_home.h"

namespace fs = std::filesystem;
using namespace halvo_test;

namespace {

const Lists DiskLists{"", "", "writer@good\\.example\n"};

std::string Mail(size_t bodyBytes)
{
    std::string body;
    for (int line = 0; body.size() < bodyBytes; ++line)
        body += "payload line " + std::to_string(line) + " -----------------------------------------------\n";
    return MakeMail({"From: Writer <writer@good.example>", "Subject: needs room", "Date: Mon, 14 Dec 2026 08:00:00 +0000"},
                    body);
}

// A whole record whose length is exactly `bytes` (at least 60).
std::string PaddingRecord(size_t bytes)
{
    const std::string frame = "Date: \nFrom: \nSubject: \nStatus: accept\n\n";
    return "Date: \nFrom: \nSubject: " + std::string(bytes - frame.size(), 'p') + "\nStatus: accept\n\n";
}

// Pads the incoming log with whole records so that it ends `room` bytes short
// of `boundary` (a multiple of it).
void PadLogTo(const TestHome& home, size_t boundary, size_t room)
{
    const size_t size = fs::file_size(home.IncomingLog());
    size_t target = (size / boundary + 1) * boundary - room;
    if (target < size + 100)
        target += boundary;
    std::string padding;
    while (target - size - padding.size() > 4000)
        padding += PaddingRecord(3000);
    padding += PaddingRecord(target - size - padding.size());
    std::ofstream(home.IncomingLog(), std::ios::app) << padding;
    ASSERT_EQ(fs::file_size(home.IncomingLog()), target);
}

std::string StoredAlone(const std::string& mail)
{
    TestHome reference(HomeTree::PerUser, DiskLists);
    const ProgramResult r = reference.Filter(mail, UniqueUser("ref"));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto files = FolderFiles(reference.Inbox());
    return files.empty() ? "" : files.begin()->second;
}

// What every failed run must leave: its status and message, nothing in "new",
// nothing in "tmp" (a retry needs the room) and a log of whole records only.
void ExpectCleanFailure(const TestHome& home, const ProgramResult& r, const std::string& logBefore)
{
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ListDir(home.Inbox() / "new"), std::vector<std::string>{});
    EXPECT_EQ(ListDir(home.Inbox() / "tmp"), std::vector<std::string>{});
    const std::string log = ReadFile(home.IncomingLog());
    EXPECT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << "earlier records changed";
    std::vector<Record> records;
    EXPECT_TRUE(SplitRecords(log, &records));
}

// Once the limit is gone, the same mail goes through and is stored whole.
void ExpectDeliveredAfterwards(const TestHome& home, const std::string& mail, const std::string& user,
                               const std::string& reference)
{
    const ProgramResult r = home.Filter(mail, user);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto files = FolderFiles(home.Inbox());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, reference);
    std::vector<Record> records;
    ASSERT_TRUE(SplitRecords(ReadFile(home.IncomingLog()), &records));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().status, "accept");
    EXPECT_EQ(records.back().subject, "needs room");
}

// RLIMIT_FSIZE lowered for the run; works without privileges.
class FileSizeLimit : public ::testing::TestWithParam<bool> {};

TEST_P(FileSizeLimit, MailLargerThanTheLimit)
{
    const bool signalIgnored = GetParam();
    TestHome home(HomeTree::Full, DiskLists);
    const std::string user = UniqueUser("fsize");
    const std::string mail = Mail(300 << 10);
    const std::string reference = StoredAlone(mail);

    ProgramOptions options;
    options.fileSizeLimit = 64 << 10;
    options.ignoreFileSizeSignal = signalIgnored;
    const ProgramResult r = home.Filter(mail, user, options);
    ExpectCleanFailure(home, r, "");
    ExpectDeliveredAfterwards(home, mail, user, reference);
    EXPECT_FALSE(fs::exists(LockFileOf(user)));
}

// The record itself reaches the limit part way: the cut record must not stay
// in the log where it would read as the start of a whole one.
TEST_P(FileSizeLimit, RecordCutByTheLimit)
{
    const bool signalIgnored = GetParam();
    TestHome home(HomeTree::Full, DiskLists);
    const std::string user = UniqueUser("fsize");
    const std::string mail = Mail(300 << 10);
    const std::string reference = StoredAlone(mail);
    const rlim_t limit = 64 << 10;
    PadLogTo(home, limit, 40);
    const std::string logBefore = ReadFile(home.IncomingLog());

    ProgramOptions options;
    options.fileSizeLimit = limit;
    options.ignoreFileSizeSignal = signalIgnored;
    const ProgramResult r = home.Filter(mail, user, options);
    ExpectCleanFailure(home, r, logBefore);
    ExpectDeliveredAfterwards(home, mail, user, reference);
}

INSTANTIATE_TEST_SUITE_P(Signal, FileSizeLimit, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SigxfszIgnored" : "SigxfszDefault"; });

// A small tmpfs that fills up; needs root to mount.
class OnHostFullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        mountPoint = scratch.Path() / "fs";
        fs::create_directory(mountPoint);
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted = true;
        fs::create_directory(mountPoint / "home");
        home = std::make_unique<TestHome>(mountPoint / "home", HomeTree::Full, DiskLists);
    }

    void TearDown() override
    {
        home.reset();
        if (mounted)
            ::umount2(mountPoint.c_str(), MNT_DETACH);
    }

    // Fills the file system up, then frees `room` bytes.
    void Fill(size_t room)
    {
        const fs::path filler = mountPoint / "filler";
        const UniqueFd filling(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const int fd = filling.Get();
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        size_t size = 0;
        for (;;) {
            const ssize_t put = ::write(fd, block.data(), block.size());
            if (put <= 0)
                break;
            size += static_cast<size_t>(put);
        }
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd, size > room ? static_cast<off_t>(size - room) : 0), 0);
    }

    // Gives `bytes` of the filler back.
    void Free(size_t bytes)
    {
        const fs::path filler = mountPoint / "filler";
        const size_t size = fs::file_size(filler);
        ASSERT_GE(size, bytes);
        fs::resize_file(filler, size - bytes);
    }

    void Unfill() { fs::remove(mountPoint / "filler"); }

    TempDir scratch;
    fs::path mountPoint;
    bool mounted = false;
    std::unique_ptr<TestHome> home;
};

// Room for the record but not for the mail.
TEST_F(OnHostFullDisk, MailDoesNotFit)
{
    const std::string user = UniqueUser("full");
    const std::string mail = Mail(600 << 10);
    const std::string reference = StoredAlone(mail);
    Fill(16 << 10);

    const ProgramResult r = home->Filter(mail, user);
    ExpectCleanFailure(*home, r, "");

    Unfill();
    ExpectDeliveredAfterwards(*home, mail, user, reference);
    EXPECT_FALSE(fs::exists(LockFileOf(user)));
}

// The user frees a little room before each retry: a failed try must give back
// what it wrote, or the room freed never adds up to the mail.
TEST_F(OnHostFullDisk, RoomFreedStepByStep)
{
    const std::string user = UniqueUser("full");
    const std::string mail = Mail(600 << 10);
    const std::string reference = StoredAlone(mail);
    Fill(400 << 10);

    ProgramResult r = home->Filter(mail, user);
    ExpectCleanFailure(*home, r, "");
    Free(150 << 10);
    r = home->Filter(mail, user);
    ExpectCleanFailure(*home, r, "");
    Free(150 << 10);
    ExpectDeliveredAfterwards(*home, mail, user, reference);
    EXPECT_EQ(ListDir(home->Inbox() / "tmp"), std::vector<std::string>{});
}

// The log's last page has room for part of the record only.
TEST_F(OnHostFullDisk, RecordDoesNotFit)
{
    const std::string user = UniqueUser("full");
    const std::string mail = Mail(600 << 10);
    const std::string reference = StoredAlone(mail);
    PadLogTo(*home, 4096, 40);
    const std::string logBefore = ReadFile(home->IncomingLog());
    Fill(0);

    const ProgramResult r = home->Filter(mail, user);
    ExpectCleanFailure(*home, r, logBefore);

    Unfill();
    ExpectDeliveredAfterwards(*home, mail, user, reference);
}

// Room for the deferred mail but not for a new page of the pending log: the
// mail is stored, and the failed pending-log line is reported but leaves no
// torn line behind.
TEST_F(OnHostFullDisk, PendingLineDoesNotFit)
{
    const std::string user = UniqueUser("full");
    const std::string mail = MakeMail({"From: stranger@else.example", "Subject: deferred"}, Mail(100 << 10));
    TestHome reference(HomeTree::PerUser, DiskLists);
    ASSERT_EQ(reference.Filter(mail, UniqueUser("ref")).status, 0);
    const auto stored = FolderFiles(reference.Pending());
    ASSERT_EQ(stored.size(), 1u);
    const size_t pages = (stored.begin()->second.size() + 4095) / 4096;
    WriteFile(home->IncomingLog(), PaddingRecord(200));  // room for the record in the log's page
    Fill(pages * 4096);

    const ProgramResult r = home->Filter(mail, user);
    const auto pending = FolderFiles(home->Pending());
    ASSERT_EQ(pending.size(), 1u) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(pending.begin()->second, stored.begin()->second);
    EXPECT_EQ(r.status, 0) << "the mail is stored: storing it again would double it";
    EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
    const std::string log = ReadFile(home->PendingLog());
    EXPECT_TRUE(log.empty() || log == pending.begin()->first + "\n") << "torn pending-log line: " << log;
    std::vector<Record> records;
    EXPECT_TRUE(SplitRecords(ReadFile(home->IncomingLog()), &records));
}

}  // namespace
