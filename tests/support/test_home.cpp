/*
 * Builds a throwaway mail home for one test plus helpers to check what was logged or stored.
 * TestHome claims a unique USER for this process while it lives, optionally lays out the lists,
 * the incoming log and the Maildir folders, and hands HOME and USER to child programs.
 */
#include "test_home.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace halvo_test {

// owned is declared before root and home, so it exists when they are initialised; the home sits
// one level below the temporary root.
TestHome::TestHome(HomeTree tree, const Lists& lists)
    : owned(std::make_unique<TempDir>()), root(owned->Path()), home(root / "home")
{
    fs::create_directory(home);
    Populate(tree, lists);
}

// Nothing is owned here, so the given directory is neither created nor removed.
TestHome::TestHome(const fs::path& dir, HomeTree tree, const Lists& lists) : root(dir), home(dir)
{
    Populate(tree, lists);
}

TestHome::~TestHome()
{
    // Restores the USER seen at construction, or unsets it if there was none.
    SetUser(previousUser);
}

void TestHome::Populate(HomeTree tree, const Lists& lists)
{
    user = UniqueUser("home");
    // The old value is saved before SetUser overwrites it; the new USER is set even for an empty
    // home.
    if (const char* old = std::getenv("USER"))
        previousUser = old;
    SetUser(user);
    if (tree == HomeTree::None)
        return;
    fs::create_directories(PerUser() / "lists");
    WriteFile(ListFile("bouncelist"), lists.bounce);
    WriteFile(ListFile("blacklist"), lists.black);
    WriteFile(ListFile("whitelist"), lists.white);
    WriteFile(IncomingLog(), "");
    if (tree == HomeTree::Full) {
        for (const fs::path& folder : {Inbox(), Pending()})
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(folder / sub);
    }
}

void TestHome::AddMail(const fs::path& folder, const std::string& name, const std::string& header) const
{
    // The body's "Subject:" line follows the empty line, so it must not be taken for a header
    // field.
    WriteFile(folder / name, header + "\n\nBody line.\nSubject: not a header\n");
}

void TestHome::AddTwoPendingMails() const
{
    AddMail(PendingNew(), PendingMailA, FullHeader("a"));
    // B carries a mail reader's ":2,S" suffix in cur, while the log lists both bare names.
    AddMail(PendingCur(), PendingMailB + ":2,S",
            "Date: Tue, 8 Dec 2026 11:00:00 +0000\nFrom: b@example.org\nSubject: Subject b");
    SetPendingLog(PendingMailA + "\n" + PendingMailB + "\n");
}

bool TestHome::PendingLogExists() const
{
    // symlink_status makes a dangling link count as present.
    return fs::exists(fs::symlink_status(PendingLog()));
}

std::map<std::string, std::optional<std::string>> TestHome::Environment() const
{
    return {{"HOME", home.string()}, {"USER", user}};
}

ProgramOptions TestHome::Options(const std::string& mail, const std::string& runUser) const
{
    ProgramOptions options;
    options.input = mail;
    options.env["HOME"] = home.string();
    options.env["USER"] = runUser;
    return options;
}

ProgramResult TestHome::Run(const std::string& program, const std::string& mail, const std::string& runUser,
                            ProgramOptions options) const
{
    options.input = mail;
    options.env["HOME"] = home.string();
    options.env["USER"] = runUser;
    return RunProgram(program, options);
}

void SetUser(const std::optional<std::string>& user)
{
    if (user)
        ::setenv("USER", user->c_str(), 1);
    else
        ::unsetenv("USER");
}

::testing::AssertionResult SplitRecords(const std::string& log, std::vector<Record>* records)
{
    // Each record is five lines: four labelled in fixed order, then an empty one. "Date: d\nFrom:
    // f\nSubject: s\nStatus: accept\n\n" yields one record; without its final newline it fails as
    // cut off at byte 42.
    static const char* const Labels[] = {"Date: ", "From: ", "Subject: ", "Status: "};
    records->clear();
    size_t pos = 0;
    size_t index = 0;
    while (pos < log.size()) {
        Record record;
        std::string* fields[] = {&record.date, &record.from, &record.subject, &record.status};
        for (int line = 0; line < 5; ++line) {
            const size_t end = log.find('\n', pos);
            if (end == std::string::npos)
                return ::testing::AssertionFailure()
                       << "record " << index << " is cut off at byte " << pos << ": \"" << log.substr(pos, 200) << "\"";
            const std::string text = log.substr(pos, end - pos);
            if (line < 4) {
                const std::string label = Labels[line];
                if (text.compare(0, label.size(), label) != 0)
                    return ::testing::AssertionFailure() << "record " << index << " line " << line + 1
                                                         << " does not begin with \"" << label << "\": \""
                                                         << text.substr(0, 200) << "\"";
                *fields[line] = text.substr(label.size());
            } else if (!text.empty()) {
                return ::testing::AssertionFailure()
                       << "record " << index << " does not end with an empty line: \"" << text.substr(0, 200) << "\"";
            }
            pos = end + 1;
        }
        records->push_back(record);
        ++index;
    }
    return ::testing::AssertionSuccess();
}

std::map<std::string, std::string> FolderFiles(const fs::path& folder, const std::string& sub)
{
    std::map<std::string, std::string> files;
    // A missing subfolder yields an empty map, since ListDir then lists nothing.
    for (const std::string& name : ListDir(folder / sub))
        files[name] = ReadFile(folder / sub / name);
    return files;
}

std::string MakeMail(const std::vector<std::string>& header, const std::string& body, const std::string& lineEnd)
{
    std::string mail;
    for (const std::string& line : header)
        mail += line + lineEnd;
    // Header {"A: 1"}, body "b" and "\r\n" give "A: 1\r\n\r\nb"; the body is added unchanged.
    mail += lineEnd;
    mail += body;
    return mail;
}

std::string FullHeader(const std::string& tag)
{
    // No line end follows the last field; AddMail supplies the empty line that ends the header.
    return "Return-Path: <r-" + tag + "@example.org>\n"
           "Date: Mon, 7 Dec 2026 10:00:00 +0000\n"
           "From: Sender " + tag + " <" + tag + "@example.org>\n"
           "Message-ID: <" + tag + "@id.example.org>\n"
           "Subject: Subject " + tag + "\n"
           "X-Other: ignored";
}

}  // namespace halvo_test
