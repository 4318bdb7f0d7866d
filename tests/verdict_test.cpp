// The verdict on one mail, its record, and the helpers that make the record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "halvo_test_peer.h"
#include "halvo.h"
#include "temp_dir.h"
#include "test_home.h"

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
        engine = std::make_unique<Halvo>(home.Home().string());
        ASSERT_EQ(engine->error(), "");
    }

    int Process(const std::string& mail, bool noDelivery = true)
    {
        std::istringstream input(mail);
        return engine->ProcessMail(input, noDelivery, false);
    }

    // Judges a mail whose only field is From: `from`: its result, no error,
    // and the whole record with `recorded` as its From value.
    void ExpectFromJudged(const std::string& from, int result, const std::string& status,
                          const std::string& recorded)
    {
        WriteFile(IncomingLog(), "");
        EXPECT_EQ(Process("From: " + from + "\n\nbody\n"), result);
        EXPECT_EQ(engine->error(), "");
        EXPECT_EQ(ReadFile(IncomingLog()), "Date: \nFrom: " + recorded + "\nSubject: \nStatus: " + status + "\n\n");
    }

    fs::path Lists() const { return home.Home() / ".halvo" / "lists"; }
    fs::path IncomingLog() const { return home.Home() / ".halvo" / "incoming.log"; }

    halvo_test::TestHome home;  // with a USER of its own for the engine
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
    EXPECT_EQ(ListDir(home.Home() / "Maildir" / ".Pending" / "new").size(), 1u);
}

TEST_F(Verdict, UnwritableIncomingLogLosesOnlyTheRecord)
{
    fs::remove(IncomingLog());
    fs::create_directory(IncomingLog());
    WriteFile(Lists() / "whitelist", "a@x\\.org\n");
    EXPECT_EQ(Process("From: a@x.org\n\nbody\n", false), 0);
    EXPECT_EQ(engine->error(), "");
    EXPECT_EQ(ListDir(home.Home() / "Maildir" / "new").size(), 1u);
}

TEST_F(Verdict, UnknownCharsetInSubjectIsTakenAsItIs)
{
    EXPECT_EQ(Process("From: a@x.org\nSubject: =?X-NO-SUCH-SET?Q?caf=E9?= ok\n\n"), 0);
    EXPECT_EQ(ReadFile(IncomingLog()), "Date: \nFrom: a@x.org\nSubject: caf\xE9 ok\nStatus: defer\n\n");
}

// A header that the library gives up on as a whole is judged all the same:
// From, Date and Subject are each parsed alone; a field that fails alone too
// has an empty value, but a From field that does gives the lists the address
// in its raw text and is recorded as written.
TEST_F(Verdict, HeaderTheLibraryCannotParseIsStillJudged)
{
    const std::string broken = "=?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?=";
    WriteFile(Lists() / "bouncelist", "bounce@spam\\.example\n");
    WriteFile(Lists() / "whitelist", "good@x\\.org\n");
    const struct {
        const char* what;
        std::string mail;
        std::string record;
        int result;
    } cases[] = {
        {"broken field elsewhere",
         "Date: Tue, 1 Dec 2026 00:00:00 +0000\nFrom: good@x.org\nX-Any: " + broken + "\nSubject: hi\n\nbody\n",
         "Date: Tue, 1 Dec 2026 00:00:00 +0000\nFrom: good@x.org\nSubject: hi\nStatus: accept\n\n", 0},
        {"broken Subject", "From: good@x.org\nSubject: " + broken + "\n\n",
         "Date: \nFrom: good@x.org\nSubject: \nStatus: accept\n\n", 0},
        // Quoted strings and comments are no address, whatever they hold.
        {"broken From", "from: " + broken + " \"x <good@x.org>\" (<good@x.org> (n)\\))\n <bounce@spam.example>\n\n",
         "Date: \nFrom: " + broken + " \"x <good@x.org>\" (<good@x.org> (n)\\)) <bounce@spam.example>\nSubject: "
         "\nStatus: bounce\n\n",
         -1},
        {"broken quoted name in From", "From: \"" + broken + "\" <bounce@spam.example>\n\n",
         "Date: \nFrom: \"" + broken + "\" <bounce@spam.example>\nSubject: \nStatus: bounce\n\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(IncomingLog(), "");
        EXPECT_EQ(Process(c.mail), c.result);
        EXPECT_EQ(engine->error(), "");
        EXPECT_EQ(ReadFile(IncomingLog()), c.record);
    }
}

// The lists judge the address in angle brackets of the first mailbox, whatever
// its display name holds. Where the mail library reads that mailbox otherwise
// (it takes an unquoted name holding "@" for the address), the record shows
// the field as written; where it reads it alike, the record is the library's.
TEST_F(Verdict, AngleAddressOfTheFirstMailboxIsJudged)
{
    const std::string broken = "=?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?=";  // the library fails the field
    const struct {
        const char* what;
        std::string from;  // the field's value
        const char* bounce;
        const char* black;
        const char* white;
        int result;
        const char* status;
        std::string recorded;  // the record's From value
    } cases[] = {
        {"name with @ on the bounce list", "spammer@bad.com <bob@good.com>", "spammer@bad\\.com\n", "", "", 0,
         "defer", "spammer@bad.com <bob@good.com>"},
        {"address behind a name with @ on the bounce list", "spammer@bad.com <bob@good.com>", "bob@good\\.com\n", "",
         "", -1, "bounce", "spammer@bad.com <bob@good.com>"},
        {"name with @ on the white list", "friend@example.org <attacker@evil.com>", "", "", "friend@example\\.org\n",
         0, "defer", "friend@example.org <attacker@evil.com>"},
        {"address behind a name with @ on the black list", "friend@example.org <attacker@evil.com>", "",
         "attacker@evil\\.com\n", "friend@example\\.org\n", 0, "drop", "friend@example.org <attacker@evil.com>"},
        {"quoted name with @ and a dot", "\"spam.mer@bad.com\" <bob@good.com>", "spam\\.mer@bad\\.com\n", "",
         "bob@good\\.com\n", 0, "accept", "=?us-ascii?Q?spam=2Emer=40bad=2Ecom?= <bob@good.com>"},
        {"encoded name with @", "=?utf-8?q?spammer@bad.com?= <bob@good.com>", "spammer@bad\\.com\ninvalid@invalid\n",
         "", "bob@good\\.com\n", 0, "accept", "=?utf-8?q?spammer@bad.com?= <bob@good.com>"},
        {"folded between name and address", "spammer@bad.com\n <bob@good.com>", "bob@good\\.com\n", "", "", -1,
         "bounce", "spammer@bad.com <bob@good.com>"},
        {"control byte in the name", "spammer@bad.com\x01 <bob@good.com>", "", "", "bob@good\\.com\n", 0, "accept",
         "spammer@bad.com? <bob@good.com>"},
        // The library's reading holds the same address: letter case aside,
        // blanks and a comment inside the brackets aside.
        {"other letter case", "Bob <BOB@Good.com>", "", "", "bob@good\\.com\n", 0, "accept",
         "\"Bob\" <BOB@Good.com>"},
        {"blanks and a comment in the brackets", "Bob < bob(c)@good.com >", "", "", "bob@good\\.com\n", 0, "accept",
         "\"Bob\" <bob@good.com>"},
        // Brackets in a comment are no angle address.
        {"comment with brackets after the address", "bob@good.com (see <x@y>)", "x@y\n", "", "bob@good\\.com\n", 0,
         "accept", "bob@good.com"},
        {"comment with brackets before the name", "(<x@y>) Bob <bob@good.com>", "x@y\n", "", "bob@good\\.com\n", 0,
         "accept", "\"Bob\" <bob@good.com>"},
        // A group's first mailbox is its first member; the library makes an
        // address of the group's name.
        {"group without brackets", "Friends: a@b.com, c@d.com;", "c@d\\.com\n", "", "a@b\\.com\n", 0, "accept",
         "Friends: a@b.com, c@d.com;"},
        {"group, brackets in its second member", "Friends: a@b.com, X <bob@good.com>;", "bob@good\\.com\n", "",
         "a@b\\.com\n", 0, "accept", "Friends: a@b.com, X <bob@good.com>;"},
        {"empty group", "undisclosed-recipients:;", "", "", "", 0, "defer (Invalid message: No FROM field.)", ""},
        {"group, name with @ in its first member", "Friends: spammer@bad.com <bob@good.com>, c@d.com;",
         "spammer@bad\\.com\n", "", "bob@good\\.com\n", 0, "accept",
         "Friends: spammer@bad.com <bob@good.com>, c@d.com;"},
        // The first mailbox decides; the library keeps the comma of a bare one.
        {"bare address, then one in brackets", "a@x.com, b <c@y.com>", "c@y\\.com\n", "", "a@x\\.com\n", 0,
         "accept", "a@x.com, b <c@y.com>"},
        {"two bare addresses", "a@x.com, b@y.com", "b@y\\.com\n", "", "a@x\\.com\n", 0, "accept",
         "a@x.com, b@y.com"},
        // The library loses the first character of a bare address behind a
        // comment; an unquoted name without brackets is no address.
        {"comment with brackets before a bare address", "(<x@y>) bob@good.com", "x@y\n", "", "bob@good\\.com\n", 0,
         "accept", "(<x@y>) bob@good.com"},
        {"unquoted name before a bare address", "Bob Smith bob@good.com", "", "", "bob@good\\.com\n", 0, "accept",
         "Bob Smith bob@good.com"},
        {"quoted local part", "\"john doe\"@x.com", "", "", "\"john doe\"@x\\.com\n", 0, "accept",
         "\"john doe\"@x.com"},
        {"address in brackets, then a bare one", "n <a@x.com>, b@y.com", "b@y\\.com\n", "", "a@x\\.com\n", 0,
         "accept", "\"n\" <a@x.com>"},
        // Brackets never closed hold the address all the same; the library
        // reads it alike and closes them itself.
        {"no closing bracket", "name <bob@good.com", "", "", "bob@good\\.com\n", 0, "accept",
         "\"name\" <bob@good.com>"},
        // A field that the library fails even alone is judged and recorded
        // the same way.
        {"unparsed: quoted name", "\"x " + broken + "\" <bob@good.com>", "", "", "bob@good\\.com\n", 0, "accept",
         "\"x " + broken + "\" <bob@good.com>"},
        {"unparsed: name with @", "\"" + broken + "\" spammer@bad.com <bob@good.com>", "spammer@bad\\.com\n", "",
         "bob@good\\.com\n", 0, "accept", "\"" + broken + "\" spammer@bad.com <bob@good.com>"},
        {"unparsed: bare address, then one in brackets", "\"" + broken + "\" a@x.com, b <bob@good.com>",
         "bob@good\\.com\n", "", "a@x\\.com\n", 0, "accept", "\"" + broken + "\" a@x.com, b <bob@good.com>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Lists() / "bouncelist", c.bounce);
        WriteFile(Lists() / "blacklist", c.black);
        WriteFile(Lists() / "whitelist", c.white);
        ExpectFromJudged(c.from, c.result, c.status, c.recorded);
    }
}

// One mailbox is one address for the lists, however its sender spells it:
// comments and blanks around its parts play no part, quotes stay only where
// the local part needs them. Where the library's mailbox does not hold the
// address judged, the record shows the field as written.
TEST_F(Verdict, FirstMailboxIsJudgedInItsCanonicalForm)
{
    WriteFile(Lists() / "bouncelist", "bouncer@evil\\.com\n");
    WriteFile(Lists() / "whitelist",
              "boss@good\\.com\n\"boss good\"@good\\.com\n\"a>b\"@good\\.com\n\"x\\\\\"y\"@good\\.com\n"
              "\"a\\.\\.b\"@good\\.com\nboss@\\[192\\.0\\.2\\.1\\]\n");
    const std::string noFrom = "defer (Invalid message: No FROM field.)";
    const struct {
        const char* what;
        std::string from;  // the field's value
        int result;
        std::string status;
        std::string recorded;  // the record's From value
    } cases[] = {
        // Quotes around a local part that needs none.
        {"quoted local part in brackets", "<\"bouncer\"@evil.com>", -1, "bounce", "bouncer@evil.com"},
        {"quoted local part behind a name", "Bouncer <\"bouncer\"@evil.com>", -1, "bounce",
         "\"Bouncer\" <bouncer@evil.com>"},
        {"quoted local part on the white list", "<\"boss\"@good.com>", 0, "accept", "boss@good.com"},
        {"quoted pairs undone", "\"\\b\\o\\s\\s\"@good.com", 0, "accept", "boss@good.com"},
        // Quotes kept where the content is no dot-atom, a ">" in them too.
        {"blank in the local part", "\"boss good\"@good.com", 0, "accept", "\"boss good\"@good.com"},
        {"angle bracket in the local part", "<\"a>b\"@good.com>", 0, "accept", "<\"a>b\"@good.com>"},
        {"quoted pair kept as one", "\"x\\\"y\"@good.com", 0, "accept", "\"x\\\"y\"@good.com"},
        {"two dots in a row", "\"a..b\"@good.com", 0, "accept", "\"a..b\"@good.com"},
        {"two dots in a row unquoted", "a..b@good.com", 0, "accept", "a..b@good.com"},
        // Comments, blanks and folds around the parts.
        {"blanks around the @", "bouncer @ evil.com", -1, "bounce", "bouncer @ evil.com"},
        {"comments everywhere", "(foo) bouncer(bar)@ (bird) evil.com (bog)", -1, "bounce",
         "(foo) bouncer(bar)@ (bird) evil.com (bog)"},
        {"folded at the @", "boss\n @\n good . com", 0, "accept", "boss @ good . com"},
        {"blanks in a domain literal", "boss@[ 192.0.2.1 ]", 0, "accept", "boss@[ 192.0.2.1 ]"},
        {"letter case", "BOUNCER@Evil.COM", -1, "bounce", "BOUNCER@Evil.COM"},
        // Words after the address do not replace it.
        {"comment and a word after the address", "bouncer@evil.com (c) x", -1, "bounce", "bouncer@evil.com"},
        // Angle brackets win, also when never closed.
        {"brackets never closed", "boss@good.com <bouncer@evil.com", -1, "bounce",
         "boss@good.com <bouncer@evil.com"},
        {"source route in the brackets", "<@relay.example:bouncer@evil.com>", -1, "bounce",
         "<@relay.example:bouncer@evil.com>"},
        {"name with @ before brackets", "bouncer@evil.com <boss@good.com>", 0, "accept",
         "bouncer@evil.com <boss@good.com>"},
        {"quoted name with @ before brackets", "\"boss@good.com\" <bouncer@evil.com>", -1, "bounce",
         "=?us-ascii?Q?boss=40good=2Ecom?= <bouncer@evil.com>"},
        // Brackets that hold nothing judge no address; the record shows them.
        {"empty brackets after an address", "bouncer@evil.com <>", 0, noFrom, "bouncer@evil.com <>"},
        {"empty brackets alone", "<>", 0, noFrom, "<>"},
        {"a comment in the brackets", "Boss < (nobody) >", 0, noFrom, "Boss < (nobody) >"},
        // The first mailbox decides.
        {"second mailbox bounced", "boss@good.com, bouncer@evil.com", 0, "accept",
         "boss@good.com, bouncer@evil.com"},
        {"group's first member", "Team: boss@good.com, bouncer@evil.com;", 0, "accept",
         "Team: boss@good.com, bouncer@evil.com;"},
        {"empty element before the first mailbox", ", bouncer@evil.com", -1, "bounce", ", bouncer@evil.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFromJudged(c.from, c.result, c.status, c.recorded);
    }
}

// A decoded value carries no control byte into the log (or onto a terminal):
// line breaks become blanks, the others "?"; a tab stays.
TEST_F(Verdict, ControlBytesInValuesBecomeQuestionMarks)
{
    EXPECT_EQ(Process("From: a@x.org\nSubject: =?utf-8?Q?a=1B[31mred=07=7F=00x=09y=0Az?=\n\n"), 0);
    EXPECT_EQ(ReadFile(IncomingLog()), "Date: \nFrom: a@x.org\nSubject: a?[31mred???x\ty z\nStatus: defer\n\n");
}

// A list that failed for a passing reason (no descriptors, no memory, an I/O
// error) decides nothing: the mail host is to try again. A lasting one is the
// user's to mend and bounces. Neither records nor stores anything.
TEST_F(Verdict, PassingListFailureKeepsTheMailWithTheDeliveryChain)
{
    const struct {
        bool passing;
        int result;
        std::string message;
    } cases[] = {
        {true, 75, "Halvo error: no room\n"},
        {false, -1, "Halvo Match error: no room\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passing);
        engine.reset();  // one engine at a time holds the lock
        engine = std::make_unique<Halvo>(home.Home().string());
        ASSERT_EQ(engine->error(), "");
        HalvoTestPeer::FailList(*engine, "no room", c.passing);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Process("From: a@x.org\n\nbody\n", false), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(ReadFile(IncomingLog()), "");
        for (const fs::path& folder : {home.Home() / "Maildir", home.Home() / "Maildir" / ".Pending"})
            EXPECT_EQ(ListDir(folder / "new"), std::vector<std::string>{});
    }
}

}  // namespace
