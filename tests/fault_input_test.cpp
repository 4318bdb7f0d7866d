// Hostile and odd mails and list files through halvo-filter: every run ends
// with a specified status or a clear error, never by a signal, and loses
// nothing: 0 means stored (or dropped on purpose), 255 means bounced or a list
// error with nothing written, 75 means nothing in "new" and the mail kept by
// the delivery chain.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "lock_file.h"
#include "test_home.h"

namespace fs = std::filesystem;
using namespace halvo_test;

namespace {

const Lists InputLists{"bounce@spam\\.example\n", ".*@black\\.example\n", ".*@good\\.example\n"};

// Stored: accepted or deferred, where the mail library's reading of the sender decides.
// EngineError: the engine refuses to start ("Halvo error: ", status 75), nothing is read or written.
enum class Outcome { Inbox, Pending, Stored, Dropped, Bounced, MatchError, EngineError };

// One parameter of the suite. The mail is built by a function so that the megabyte strings are
// made only when that case runs, not when the whole case list is built for instantiation.
struct Case {
    std::string name;
    std::function<std::string()> mail;
    Outcome outcome;
    std::function<void(const TestHome&)> prepare;  // changes to the lists, if any
    std::string listInError;                       // for MatchError: the list named in the message
};

// Google Test finds this overload by argument lookup when it prints a parameter, so failure output
// names the case instead of dumping a mail of a megabyte or more.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Appends whole copies of unit until the text is at least bytes long, so it may overshoot by up to
// unit.size() - 1; the reserve covers that. For example, "word\n " is 6 bytes, so 1 << 20 needs
// 174763 copies, 1048578 bytes. unit must not be empty when bytes is above zero, or the loop never
// ends.
std::string Repeat(const std::string& unit, size_t bytes)
{
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes)
        text += unit;
    return text;
}

std::string WithoutCarriageReturns(std::string text)
{
    // Removes every '\r', lone ones included, not only those before '\n': "a\rb\r\n" becomes
    // "ab\n". This is the form in which the filter is expected to store a mail.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::string Good(const std::vector<std::string>& more, const std::string& body = "body\n")
{
    // The first From is at good.example and so is accepted. Extra fields go after it, so cases
    // that add further From fields still expect the first one to decide.
    std::vector<std::string> header{"From: Good Sender <good@good.example>", "Subject: odd"};
    header.insert(header.end(), more.begin(), more.end());
    return MakeMail(header, body);
}

void SetList(const TestHome& home, const std::string& list, const std::string& text)
{
    // Overwrites the whole list file; prepare hooks use this after the home is built with
    // InputLists.
    WriteFile(home.ListFile(list), text);
}

std::vector<Case> Cases()
{
    using namespace std::string_literals;
    // The order of the lists matters in several cases. InvalidPatternInReachedList breaks the
    // bouncelist, which is read before any hit, and expects a match error.
    // InvalidPatternAfterTheHit puts the bad line after a whitelist line that already matches, and
    // expects the mail to be accepted. In ListsWithCrLf each whitelist pattern keeps its carriage
    // return and matches nothing, so the known sender is deferred.
    return {
        {"EmptyInput", [] { return ""s; }, Outcome::Pending, nullptr, ""},
        {"HeaderOnlyNoBlankLine", [] { return "From: good@good.example\nSubject: no body"s; }, Outcome::Inbox, nullptr, ""},
        {"HeaderOnlyWithBlankLine", [] { return "From: good@good.example\nSubject: no body\n\n"s; }, Outcome::Inbox, nullptr, ""},
        {"BodyOnlyNoHeader", [] { return "\nthis is all body\n"s; }, Outcome::Pending, nullptr, ""},
        {"NulBytes",
         [] { return "From: good@good.example\nSubject: nul\0here\nX-Nul: \0\0\n\nbody\0with\0nuls\n"s; },
         Outcome::Inbox, nullptr, ""},
        {"NulInSenderAddress", [] { return "From: <bad\0user@good.example>\nSubject: nul\n\nx\n"s; }, Outcome::Stored,
         nullptr, ""},
        {"OneMegabyteHeaderLine", [] { return Good({"X-Long: " + Repeat("abcdefgh", 1 << 20)}); }, Outcome::Inbox,
         nullptr, ""},
        {"OneMegabyteFoldedHeader", [] { return Good({"X-Folded: " + Repeat("word\n ", 1 << 20)}); },
         Outcome::Inbox, nullptr, ""},
        {"OneMegabyteFromAddress",
         [] { return MakeMail({"From: <" + Repeat("x", 1 << 20) + "@good.example>", "Subject: long"}, "x\n"); },
         Outcome::Inbox, nullptr, ""},  // judged as written, though the mail library gives up on it
        {"OneMegabyteDisplayName",
         [] { return MakeMail({"From: " + Repeat("Name ", 1 << 20) + "<n@good.example>", "Subject: long"}, "x\n"); },
         Outcome::Inbox, nullptr, ""},
        {"OneMegabyteBlackListedAddress",
         [] { return MakeMail({"From: " + Repeat("y", 1 << 20) + "@black.example", "Subject: long"}, "x\n"); },
         Outcome::Dropped, nullptr, ""},  // judged as written, though the mail library gives up on it
        {"ThousandsOfHeaderFields",
         [] {
             std::vector<std::string> fields;
             // 20000 fields, each with a distinct name.
             for (int i = 0; i < 20000; ++i)
                 fields.push_back("X-Field-" + std::to_string(i) + ": value " + std::to_string(i));
             return Good(fields);
         },
         Outcome::Inbox, nullptr, ""},
        {"ThousandsOfFromFields",
         [] {
             std::vector<std::string> fields;
             // 5000 blacklisted From fields follow the good first one; the expected Inbox shows
             // that only the first From is judged.
             for (int i = 0; i < 5000; ++i)
                 fields.push_back("From: s" + std::to_string(i) + "@black.example");
             return Good(fields);
         },
         Outcome::Inbox, nullptr, ""},
        {"BrokenMimeBoundaries",
         [] {
             // Mis-nested boundaries, a stray delimiter and an unclosed charset quote. Only the
             // header is judged, so the mail is still accepted and stored as it came.
             return Good({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"outer\""},
                         "--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n--inner\n"
                         "Content-Type: text/plain\n\npart\n--wrong\n--outer--\n--inner--\n--outer\n"
                         "Content-Type: text/plain; charset=\"\n\nunclosed part with no end boundary\n");
         },
         Outcome::Inbox, nullptr, ""},
        {"BoundaryMissing",
         [] { return Good({"Content-Type: multipart/mixed"}, "--x\n\nno boundary parameter\n--x--\n"); },
         Outcome::Inbox, nullptr, ""},
        {"DeeplyNestedMultipart",
         [] {
             std::string body;
             // 200 levels, each opening a multipart with boundary b(i+1); none is ever closed.
             for (int i = 0; i < 200; ++i)
                 body += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" +
                         std::to_string(i + 1) + "\"\n\n";
             return Good({"Content-Type: multipart/mixed; boundary=\"b0\""}, body);
         },
         Outcome::Inbox, nullptr, ""},
        {"InvalidEncodedWords",
         [] {
             return Good({"Subject: =?utf-8?B?!!!notbase64?= =?utf-8?Q?bad=ZZhex=?= =?utf-8?X?unknown?= "
                          "=?utf-8?B?/w==?= =?utf-8??empty?= =?=?= =?utf-8?Q?=C3?="});
         },
         Outcome::Inbox, nullptr, ""},
        {"UnknownCharsetsInSubject",
         [] {
             return Good({"Subject: =?x-no-such-charset?B?SGVsbG8=?= =?klingon?Q?Qapla=27?= "
                          "=?iso-8859-1?q?caf=E9?= =?utf-7?B?K0FPUS0=?="});
         },
         Outcome::Inbox, nullptr, ""},
        // A charset name that the converter library rejects (rather than does
        // not know) made generating the mail again fail, so it was never stored.
        {"CharsetNameTheConverterRejects", [] { return Good({"Subject: =?ut~-8?Q?caf=C3=A9?="}); }, Outcome::Inbox,
         nullptr, ""},
        // Line breaks decoded from the Subject must not make lines of their
        // own in the incoming log, let alone a forged record.
        {"LineBreaksInEncodedSubject",
         [] { return Good({"Subject: =?utf-8?Q?hello=0AStatus:_accept=0A=0ADate:_forged=0D?="}); }, Outcome::Inbox,
         nullptr, ""},
        // The same in the sender's display name: the address alone judges it.
        {"SenderNameInACharsetTheConverterRejects",
         [] { return MakeMail({"From: \"a =?ut~-8?B?w6ls?=\" <j@good.example>", "Subject: s"}, "x\n"); },
         Outcome::Inbox, nullptr, ""},
        // Two adjacent encoded words of this shape make the mail library give
        // up on the whole header; the sender still decides.
        {"EncodedWordsTheLibraryCannotParse", [] { return Good({"X-Any: =?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?="}); },
         Outcome::Inbox, nullptr, ""},
        {"EncodedWordsTheLibraryCannotParseFromBouncedSender",
         [] {
             // The same unparseable header as the case before, but from the bounced sender. The
             // sender must still be found and bounced.
             return MakeMail({"From: bounce@spam.example", "X-Any: =?utf-8?B?6lsw6h?==?utf-8?B?w6lsw69?="}, "x\n");
         },
         Outcome::Bounced, nullptr, ""},
        {"EightBitHeaderBytes",
         [] {
             // Raw 8-bit bytes in the display name, Subject, another field and the body; the
             // bracketed address stays plain ASCII.
             return "From: J\xfcrgen \xff\xfe <good@good.example>\nSubject: caf\xe9 \x80\x81\xc3\n"
                    "X-Bin: \x01\x02\x7f\xfe\n\nbody \xff\n"s;
         },
         Outcome::Inbox, nullptr, ""},
        {"CarriageReturnsEverywhere", [] { return "From: good@good.example\r\r\nSubject: a\rb\r\n\r\n\rbody\r\r\n"s; },
         Outcome::Stored, nullptr, ""},
        {"FromWithoutAddress", [] { return "From: \nSubject: empty from\n\nx\n"s; }, Outcome::Pending, nullptr, ""},
        {"FromGarbage", [] { return "From: <<<>>>@@@,,,;;;\"\nSubject: junk\n\nx\n"s; }, Outcome::Pending, nullptr,
         ""},
        {"ListsWithCrLf",
         [] { return Good({}); }, Outcome::Pending,
         [](const TestHome& h) { SetList(h, "whitelist", "good@good\\.example\r\n.*@good\\.example\r\n"); }, ""},
        {"InvalidPatternInReachedList", [] { return Good({}); }, Outcome::MatchError,
         [](const TestHome& h) { SetList(h, "bouncelist", "nobody@x\\.example\n[unclosed\n"); }, "bouncelist"},
        {"InvalidPatternAfterTheHit", [] { return Good({}); }, Outcome::Inbox,
         [](const TestHome& h) { SetList(h, "whitelist", ".*@good\\.example\n\\(unclosed\n"); }, ""},
        {"HundredThousandLineList", [] { return Good({}); }, Outcome::Inbox,
         [](const TestHome& h) {
             // 100000 patterns that match nothing, so the whole blacklist is read before the
             // whitelist accepts the sender.
             std::string list;
             for (int i = 0; i < 100000; ++i)
                 list += "nobody" + std::to_string(i) + "@nowhere\\.example\n";
             SetList(h, "blacklist", list);
         },
         ""},
        {"ListIsADirectory", [] { return Good({}); }, Outcome::MatchError,
         [](const TestHome& h) {
             // The path becomes a directory. A blacklist that cannot be read is a match error that
             // names the list (status 255).
             fs::remove(h.ListFile("blacklist"));
             fs::create_directory(h.ListFile("blacklist"));
         },
         "blacklist"},
        {"ListIsADanglingLink", [] { return Good({}); }, Outcome::MatchError,
         [](const TestHome& h) {
             fs::remove(h.ListFile("blacklist"));
             // The link points to a file that does not exist. As with the directory, the blacklist
             // failure shows up only at match time.
             fs::create_symlink(h.PerUser() / "no-such-file", h.ListFile("blacklist"));
         },
         "blacklist"},
        {"WhiteListIsADanglingLink", [] { return Good({}); }, Outcome::EngineError,
         [](const TestHome& h) {
             // A whitelist that cannot be opened is expected to stop the engine at start-up
             // (status 75), unlike the blacklist.
             fs::remove(h.ListFile("whitelist"));
             fs::create_symlink(h.PerUser() / "no-such-file", h.ListFile("whitelist"));
         },
         "whitelist"},
        {"BlackListedSenderWithEightBitNameAndCrLf",
         [] { return "From: J\xfcrgen \xff <spam@black.example>\r\nSubject: caf\xe9\r\n\r\nbody\r\n"s; },
         Outcome::Dropped, nullptr, ""},
        {"BouncedSender", [] { return MakeMail({"From: bounce@spam.example", "Subject: go away"}, "x\n"); },
         Outcome::Bounced, nullptr, ""},
    };
}

// Value-parameterized suite with no state of its own; every run builds its own home.
class HostileInput : public ::testing::TestWithParam<Case> {};

TEST_P(HostileInput, EndsCleanlyAndLosesNothing)
{
    const Case& c = GetParam();
    // A fresh home per case, so lists, logs and folders from other cases cannot leak in.
    TestHome home(HomeTree::Full, InputLists);
    // Runs after the home exists, so a hook can overwrite or replace list files that InputLists
    // wrote.
    if (c.prepare)
        c.prepare(home);
    // A user word of its own gives each run its own lock file, which is checked to be gone at the
    // end.
    const std::string user = UniqueUser("input");
    const std::string mail = c.mail();

    const ProgramResult r = home.Filter(mail, user);

    // ASSERT, because after a signal the remaining checks would only add noise.
    ASSERT_EQ(r.signal, 0) << "killed by a signal";
    EXPECT_EQ(r.out, "");
    std::vector<Record> records;
    // The log must split into whole records in every outcome, including the cases whose decoded
    // Subject holds line breaks.
    ASSERT_TRUE(SplitRecords(ReadFile(home.IncomingLog()), &records));
    const auto inbox = FolderFiles(home.Inbox());
    const auto pending = FolderFiles(home.Pending());
    // An empty tmp in both folders means no half-written copy was left behind, whatever the
    // outcome.
    for (const fs::path& folder : {home.Inbox(), home.Pending()})
        EXPECT_EQ(ListDir(folder / "tmp"), std::vector<std::string>{}) << "left in " << folder;

    switch (c.outcome) {
    case Outcome::Inbox:
    case Outcome::Pending:
    case Outcome::Stored:
    case Outcome::Dropped: {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(records.size(), 1u);
        // Takes the first word of the status, e.g. "defer (Invalid message: No FROM field.)" gives
        // "defer"; a status with no space is taken whole.
        const std::string word = records[0].status.substr(0, records[0].status.find(' '));
        Outcome outcome = c.outcome;
        // Stored cases are resolved by the recorded verdict and then checked exactly as an Inbox
        // or Pending case would be.
        if (outcome == Outcome::Stored) {
            EXPECT_TRUE(word == "accept" || word == "defer") << word;
            outcome = word == "accept" ? Outcome::Inbox : Outcome::Pending;
        }
        EXPECT_EQ(word, outcome == Outcome::Inbox ? "accept" : outcome == Outcome::Pending ? "defer" : "drop");
        // Dropped expects neither folder to hold a file.
        EXPECT_EQ(inbox.size(), outcome == Outcome::Inbox ? 1u : 0u);
        EXPECT_EQ(pending.size(), outcome == Outcome::Pending ? 1u : 0u);
        // Each stored copy must equal the input less its carriage returns, byte for byte.
        for (const auto& folder : {inbox, pending})
            for (const auto& [name, text] : folder)
                EXPECT_TRUE(text == WithoutCarriageReturns(mail)) << "not stored as it came";
        // A deferred mail is also listed in the pending log, as its file name followed by one
        // newline.
        if (outcome == Outcome::Pending) {
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(ReadFile(home.PendingLog()), pending.begin()->first + "\n");
        }
        break;
    }
    // A bounce is recorded but writes no file into either folder.
    case Outcome::Bounced:
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, "bounce");
        EXPECT_TRUE(inbox.empty() && pending.empty());
        break;
    case Outcome::MatchError:
    case Outcome::EngineError:
        // Match errors end with 255 and engine errors with 75; in both cases no record and no file
        // may appear.
        EXPECT_EQ(r.status, c.outcome == Outcome::MatchError ? 255 : 75);
        // rfind with position 0 only matches at the start, so this is a starts-with test on the
        // message.
        EXPECT_EQ(r.err.rfind(c.outcome == Outcome::MatchError ? "Halvo Match error: " : "Halvo error: ", 0), 0u)
            << r.err;
        // The message must name the list at fault, e.g. "blacklist".
        EXPECT_NE(r.err.find(c.listInError), std::string::npos) << r.err;
        EXPECT_TRUE(records.empty()) << "a record for a mail that was not judged";
        EXPECT_TRUE(inbox.empty() && pending.empty());
        EXPECT_FALSE(fs::exists(home.PendingLog()));
        break;
    }
    // The lock file is removed in every outcome, errors included.
    EXPECT_FALSE(fs::exists(LockFileOf(user)));
}

// The case name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// One very large mail, once: stored whole (less its carriage returns).
TEST(HugeInput, FiftyMegabyteMail)
{
    TestHome home(HomeTree::Full, InputLists);
    const std::string user = UniqueUser("huge");
    std::string body;
    // 51 MiB leaves room for the last 73-byte line that crosses 50 MiB: 718203 lines, 52428819
    // bytes.
    body.reserve(51 << 20);
    while (body.size() < (50u << 20))
        body += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
    // No carriage returns anywhere, so the stored file must equal the input exactly.
    const std::string mail = Good({"Subject: fifty megabytes"}, body);
    const ProgramResult r = home.Filter(mail, user);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto inbox = ListDir(home.Inbox() / "new");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(ReadFile(home.Inbox() / "new" / inbox[0]) == mail) << "not stored as it came";
}

// An invalid input stream is no mail: standard input that cannot be read.
TEST(HostileInputStream, UnreadableStandardInput)
{
    TestHome home(HomeTree::Full, InputLists);
    ProgramOptions options;
    // Reading a directory fails, so the filter gets no mail at all, not an empty one.
    options.inputFile = home.Home();  // a directory: every read fails
    const ProgramResult r = home.Filter("", UniqueUser("stdin"), options);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.err.rfind("Halvo error: ", 0), 0u) << r.err;
    // Nothing was judged, so there is no record and no stored file.
    EXPECT_EQ(ReadFile(home.IncomingLog()), "");
    EXPECT_TRUE(FolderFiles(home.Inbox()).empty() && FolderFiles(home.Pending()).empty());
}

}  // namespace
