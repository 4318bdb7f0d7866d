// Maildir delivery: tmp, fsync, then "new" without replacing anything, and
// the four verdict actions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "quote.h"
#include "halvo.h"
#include "temp_dir.h"
#include "test_home.h"

namespace fs = std::filesystem;
using halvo_test::ListDir;
using halvo_test::ReadFile;
using halvo_test::WriteFile;

namespace {

// CRLF line ends plus a lone carriage return inside a body line; StoredCrlfMail below is what
// delivery must write.
const std::string CrlfMail =
    "From: Alice <alice@example.org>\r\n"
    "Subject: Hi\r\n"
    "\r\n"
    "first\r\n"
    "carriage\rreturn inside\r\n";

// Every carriage return is dropped, the lone one too, so "carriage\rreturn" is stored as
// "carriagereturn".
const std::string StoredCrlfMail =
    "From: Alice <alice@example.org>\n"
    "Subject: Hi\n"
    "\n"
    "first\n"
    "carriagereturn inside\n";

// Each test gets a fresh home and an engine that has already parsed CrlfMail; a failed ASSERT in
// SetUp keeps the test body from running.
class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = std::make_unique<Halvo>(home.Home().string());
        ASSERT_EQ(engine->error(), "");
        std::istringstream input(CrlfMail);
        engine->Parse(input);
    }

    fs::path Maildir() const { return home.Home() / "Maildir"; }
    fs::path Pending() const { return Maildir() / ".Pending"; }
    fs::path PendingLog() const { return home.Home() / ".halvo" / "pending.log"; }
    halvo_test::TestHome home;  // with a USER of its own for the engine
    // Declared after home, so the engine is destroyed before the home it works in.
    std::unique_ptr<Halvo> engine;
};

TEST_F(Delivery, NewFileNameIsSecondsPidAndHost)
{
    // One byte is kept back so the name stays terminated even if gethostname truncates it.
    char host[1024] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The seconds are bracketed by two clock readings, so a tick during the call still passes.
    const auto before = now();
    const std::string name = engine->NewFileName();
    const auto after = now();

    std::smatch m;
    // Both numbers must start with a non-zero digit; the host part takes all the rest, dots
    // included.
    ASSERT_TRUE(std::regex_match(name, m, std::regex("([1-9][0-9]*)\\.([1-9][0-9]*)\\.(.*)"))) << name;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), after);
    EXPECT_EQ(m[2], std::to_string(::getpid()));
    EXPECT_EQ(m[3], host);
}

// The mail passes through tmp and ends in new under the given name, leaving tmp and cur empty and
// no error text.
TEST_F(Delivery, StoresMailAsReadWithoutCarriageReturnsInNew)
{
    const DeliveryResult result = engine->DeliverMailToFolder(Maildir(), "m1");
    ASSERT_TRUE(result.HasValue()) << result.Error();
    EXPECT_EQ(result.Value(), Maildir() / "new" / "m1");
    EXPECT_EQ(ReadFile(Maildir() / "new" / "m1"), StoredCrlfMail);
    EXPECT_TRUE(ListDir(Maildir() / "tmp").empty());
    EXPECT_TRUE(ListDir(Maildir() / "cur").empty());
    EXPECT_EQ(engine->error(), "");
}

TEST_F(Delivery, NeverReplacesAFileInNew)
{
    // A foreign name: the fresh name comes at once.
    WriteFile(Maildir() / "new" / "taken", "first mail\n");
    DeliveryResult result = engine->DeliverMailToFolder(Maildir(), "taken");
    ASSERT_TRUE(result.HasValue()) << result.Error();
    EXPECT_NE(result.Value().filename(), "taken");
    EXPECT_TRUE(std::regex_match(result.Value().filename().string(), std::regex("[0-9]+\\.[0-9]+\\..*")));
    // The clash is settled by giving the new mail another name, never by overwriting the existing
    // file.
    EXPECT_EQ(ReadFile(Maildir() / "new" / "taken"), "first mail\n");
    EXPECT_EQ(ReadFile(result.Value()), StoredCrlfMail);

    // This second's own name: the next one differs only once the clock ticks.
    const std::string name = engine->NewFileName();
    WriteFile(Maildir() / "new" / name, "second mail\n");
    result = engine->DeliverMailToFolder(Maildir(), name);
    ASSERT_TRUE(result.HasValue()) << result.Error();
    EXPECT_NE(result.Value().filename(), name);
    EXPECT_EQ(ReadFile(Maildir() / "new" / name), "second mail\n");
    EXPECT_EQ(ReadFile(result.Value()), StoredCrlfMail);
    EXPECT_TRUE(ListDir(Maildir() / "tmp").empty());
}

TEST_F(Delivery, FailureMessages)
{
    // No tmp: reported in the error text at once, nothing written.
    fs::remove_all(Maildir() / "tmp");
    DeliveryResult result = engine->DeliverMailToFolder(Maildir(), "m2");
    ASSERT_FALSE(result.HasValue());
    // The message names the file in tmp, quoted by QuotePath, not the folder.
    const std::string cantOpen = "Can't open file " + QuotePath(Maildir() / "tmp" / "m2") + " for output.";
    EXPECT_EQ(result.Error(), cantOpen);
    EXPECT_EQ(engine->error(), cantOpen);
    EXPECT_TRUE(ListDir(Maildir() / "new").empty());

    // A write that fails: the result says so, "new" stays empty, and the
    // file made for it is gone from tmp.
    fs::create_directory(Maildir() / "tmp");
    // The open through this symlink succeeds but every write to /dev/full fails, so the failure
    // only shows when the file is closed.
    fs::create_symlink("/dev/full", Maildir() / "tmp" / "m3");
    result = engine->DeliverMailToFolder(Maildir(), "m3");
    ASSERT_FALSE(result.HasValue());
    EXPECT_EQ(result.Error(), "Error closing file '" + QuotePath(Maildir() / "tmp" / "m3") + "'.");
    EXPECT_TRUE(ListDir(Maildir() / "new").empty());
    // The failed file is removed from tmp; here that is the symlink itself.
    EXPECT_TRUE(ListDir(Maildir() / "tmp").empty());

    // No new: the written mail leaves tmp too.
    fs::remove_all(Maildir() / "new");
    result = engine->DeliverMailToFolder(Maildir(), "m4");
    ASSERT_FALSE(result.HasValue());
    // The message carries the system's text for the rename error, followed by both quoted paths.
    EXPECT_EQ(result.Error(), "Error: 'No such file or directory' trying to rename from '" +
                                  QuotePath(Maildir() / "tmp" / "m4") + "' to '" + QuotePath(Maildir() / "new" / "m4") +
                                  "'.");
    EXPECT_TRUE(ListDir(Maildir() / "tmp").empty());
    EXPECT_EQ(engine->error(), cantOpen);  // only a failed open sets it here
}

// Accept stores the mail in Maildir/new and writes no pending log. Defer stores it in .Pending/new
// and appends the stored file's name and a line feed to pending.log. GetDeliveredFileName follows
// the latest delivery.
TEST_F(Delivery, AcceptAndDefer)
{
    engine->DoAccept();
    const std::vector<std::string> accepted = ListDir(Maildir() / "new");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(engine->GetDeliveredFileName(), Maildir() / "new" / accepted[0]);
    EXPECT_EQ(engine->error(), "");
    EXPECT_FALSE(fs::exists(PendingLog()));

    engine->DoDefer();
    const std::vector<std::string> deferred = ListDir(Pending() / "new");
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(engine->GetDeliveredFileName(), Pending() / "new" / deferred[0]);
    EXPECT_EQ(ReadFile(Pending() / "new" / deferred[0]), StoredCrlfMail);
    EXPECT_EQ(ReadFile(PendingLog()), deferred[0] + "\n");
    EXPECT_EQ(engine->error(), "");
}

// With the pending folder gone, Defer fails at opening its tmp. The earlier accepted name is kept,
// no folder is made again, and nothing is logged.
TEST_F(Delivery, DeferWithoutPendingFolderStoresAndListsNothing)
{
    engine->DoAccept();
    const fs::path earlier = engine->GetDeliveredFileName();
    fs::remove_all(Pending());

    engine->DoDefer();
    // rfind at position 0 tests only the prefix, since the file name after the slash is fresh and
    // cannot be known.
    EXPECT_EQ(engine->error().rfind("Can't open file \"" + (Pending() / "tmp").string() + "/", 0), 0u)
        << engine->error();
    EXPECT_EQ(engine->GetDeliveredFileName(), earlier);
    EXPECT_FALSE(fs::exists(Pending()));
    EXPECT_FALSE(fs::exists(PendingLog()));
    EXPECT_EQ(ListDir(Maildir() / "new").size(), 1u);
}

// Bounce and drop store nothing in either folder and set no error; only DoBounce(true) prints its
// rejection line, and it prints it to standard error.
TEST_F(Delivery, BounceAndDropStoreNothing)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine->DoBounce(false);
    engine->DoDrop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine->DoBounce(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Email sender is rejected by this recipient.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Both folders are checked, so neither action has delivered the mail anywhere.
    for (const fs::path& folder : {Maildir(), Pending()})
        for (const char* sub : {"cur", "new", "tmp"})
            EXPECT_TRUE(ListDir(folder / sub).empty());
    EXPECT_EQ(engine->error(), "");
}

}  // namespace
