// The verdict on one mail, its record, and the helpers that make the record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "halvo.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using halvo_test::ListDir;
using halvo_test::ReadFile;
using halvo_test::WriteFile;

namespace {

TEST(VerdictHelpers, StripHeaderDropsNameColonAndOneCharacter)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Date: Mon, 14 Dec 2026 10:15:00 +0100", "Mon, 14 Dec 2026 10:15:00 +0100"},
        {"From: a <b@c>", "a <b@c>"},
        {"Subject: ", ""},
        {"Subject:", ""},  // colon as the last character
        {"X:yz", "z"},
        {"Subject: a: b", "a: b"},
        {"no colon at all", "no colon at all"},
        {"", ""},
    };
    for (const auto& [field, value] : cases)
        EXPECT_EQ(Halvo::stripHeader(field), value) << field;
}

TEST(VerdictHelpers, ActionWords)
{
    EXPECT_EQ(Halvo::StringAction(Action::Accept), "accept");
    EXPECT_EQ(Halvo::StringAction(Action::Bounce), "bounce");
    EXPECT_EQ(Halvo::StringAction(Action::Defer), "defer");
    EXPECT_EQ(Halvo::StringAction(Action::Drop), "drop");
    EXPECT_EQ(Halvo::StringAction(static_cast<Action>(4)), "defer");
    EXPECT_EQ(Halvo::StringAction(static_cast<Action>(-1)), "defer");
}

class Verdict : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("USER", halvo_test::UniqueUser("verdict").c_str(), 1);
        engine = std::make_unique<Halvo>(home.String());
        ASSERT_EQ(engine->error(), "");
    }

    int Process(const std::string& mail, bool noDelivery = true)
    {
        std::istringstream input(mail);
        return engine->ProcessMail(input, noDelivery, false);
    }

    fs::path Lists() const { return home.Path() / ".halvo" / "lists"; }
    fs::path IncomingLog() const { return home.Path() / ".halvo" / "incoming.log"; }

    halvo_test::TempDir home;
    std::unique_ptr<Halvo> engine;
};

TEST_F(Verdict, FirstFromFieldDecidesWhateverTheLetterCase)
{
    WriteFile(Lists() / "whitelist", "first@x\\.org\n");
    EXPECT_EQ(Process("FROM: first@x.org\nfrom: second@x.org\n\nbody\n"), 0);
    EXPECT_EQ(ReadFile(IncomingLog()), "Date: \nFrom: first@x.org\nSubject: \nStatus: accept\n\n");
}

TEST_F(Verdict, MailWithoutSenderReadsNoList)
{
    for (const char* list : {"bouncelist", "blacklist"})
        fs::remove(Lists() / list);
    EXPECT_EQ(Process("Date: Tue, 1 Dec 2026 00:00:00 +0000\nSubject: x\n\n", false), 0);
    EXPECT_EQ(engine->error(), "");
    EXPECT_EQ(ReadFile(IncomingLog()),
              "Date: Tue, 1 Dec 2026 00:00:00 +0000\nFrom: \nSubject: x\nStatus: defer (Invalid message: No FROM "
              "field.)\n\n");
    EXPECT_EQ(ListDir(home.Path() / "Maildir" / ".Pending" / "new").size(), 1u);
}

TEST_F(Verdict, UnwritableIncomingLogLosesOnlyTheRecord)
{
    fs::remove(IncomingLog());
    fs::create_directory(IncomingLog());
    WriteFile(Lists() / "whitelist", "a@x\\.org\n");
    EXPECT_EQ(Process("From: a@x.org\n\nbody\n", false), 0);
    EXPECT_EQ(engine->error(), "");
    EXPECT_EQ(ListDir(home.Path() / "Maildir" / "new").size(), 1u);
}

TEST_F(Verdict, UnknownCharsetInSubjectIsTakenAsItIs)
{
    EXPECT_EQ(Process("From: a@x.org\nSubject: =?X-NO-SUCH-SET?Q?caf=E9?= ok\n\n"), 0);
    EXPECT_EQ(ReadFile(IncomingLog()), "Date: \nFrom: a@x.org\nSubject: caf\xE9 ok\nStatus: defer\n\n");
}

}  // namespace

namespace {

TEST_F(Verdict, MailTheLibraryCannotParseIsDeferredAsItCame)
{
    // The mail library gives up on these two adjacent encoded words.
    const std::string mail = "From: Good <good@x.org>\r\nX-Any: =?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?=\r\n\r\nbody\r\n";
    WriteFile(Lists() / "whitelist", "good@x\\.org\n");
    EXPECT_EQ(Process(mail, false), 0);
    EXPECT_EQ(engine->error(), "");
    EXPECT_EQ(ReadFile(IncomingLog()),
              "Date: \nFrom: \nSubject: \nStatus: defer (Invalid message: No FROM field.)\n\n");
    const fs::path pendingNew = home.Path() / "Maildir" / ".Pending" / "new";
    const std::vector<std::string> stored = ListDir(pendingNew);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadFile(pendingNew / stored[0]),
              "From: Good <good@x.org>\nX-Any: =?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?=\n\nbody\n");
}

}  // namespace
