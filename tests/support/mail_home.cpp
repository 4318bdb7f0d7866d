/*
 * Builds a home directory laid out as the engine expects it: per-user lists, an empty incoming log
 * and, if asked, a Maildir with a Pending folder. It also runs programs against that home with
 * HOME and USER set, splits the incoming log into records and builds mail text.
 */
#include "mail_home.h"

#include <fstream>

namespace fs = std::filesystem;

namespace halvo_test {

// owned is declared before home, so the TempDir exists before home takes its path.
MailHome::MailHome(const Lists& lists, bool withMaildir)
    : owned(std::make_unique<TempDir>()), home(owned->Path())
{
    Populate(lists, withMaildir);
}

MailHome::MailHome(const fs::path& dir, const Lists& lists, bool withMaildir) : home(dir)
{
    Populate(lists, withMaildir);
}

void MailHome::Populate(const Lists& lists, bool withMaildir)
{
    // create_directories also makes the .halvo directory above lists.
    fs::create_directories(PerUser() / "lists");
    WriteFile(ListFile("bouncelist"), lists.bounce);
    WriteFile(ListFile("blacklist"), lists.black);
    WriteFile(ListFile("whitelist"), lists.white);
    // The incoming log starts out existing and empty.
    WriteFile(IncomingLog(), "");
    if (withMaildir) {
        // Inbox and Pending each get the cur, new and tmp subfolders.
        for (const fs::path& folder : {Inbox(), Pending()})
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(folder / sub);
    }
}

SpawnOptions MailHome::Options(const std::string& mail, const std::string& user) const
{
    SpawnOptions options;
    options.input = mail;
    options.env["HOME"] = home.string();
    options.env["USER"] = user;
    return options;
}

// options is a copy, so overwriting input, HOME and USER leaves the caller's options unchanged.
ProcessResult MailHome::Run(const std::string& program, const std::string& mail, const std::string& user,
                            SpawnOptions options) const
{
    options.input = mail;
    options.env["HOME"] = home.string();
    options.env["USER"] = user;
    return RunChild(program, options);
}

::testing::AssertionResult SplitRecords(const std::string& log, std::vector<Record>* records)
{
    static const char* const Labels[] = {"Date: ", "From: ", "Subject: ", "Status: "};
    records->clear();
    size_t pos = 0;
    size_t index = 0;
    while (pos < log.size()) {
        Record record;
        std::string* fields[] = {&record.date, &record.from, &record.subject, &record.status};
        // Each record is four labelled lines followed by one empty line. "Date: d\nFrom:
        // a\nSubject: s\nStatus: ok\n\n" gives one record, and an empty log gives no records and
        // success.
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
            // Skipping past the newline moves pos to the next line, and after the fifth line to
            // the next record.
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
    for (const std::string& name : ListDir(folder / sub))
        files[name] = ReadFile(folder / sub / name);
    return files;
}

// Header {"From: a"}, body "hi" and line end "\r\n" give "From: a\r\n\r\nhi".
std::string MakeMail(const std::vector<std::string>& header, const std::string& body, const std::string& lineEnd)
{
    std::string mail;
    for (const std::string& line : header)
        mail += line + lineEnd;
    mail += lineEnd;
    mail += body;
    return mail;
}

fs::path LockFileOf(const std::string& user)
{
    return "/tmp/halvo.lock." + user;
}

}  // namespace halvo_test
